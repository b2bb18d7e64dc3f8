#pragma once

#include <functional>
#include <memory>
#include <string>

// The checklist handler registry: the extension point through which the work of a workflow
// category is plugged in. VX_CATEGORIES names, for each category, the class that carries out its
// tasks (CAT_DESCRIPTION); dispatch looks that name up here. The service registers no class.
namespace vx {

class TChecklistTask;

// The work of one kind of task.
class IChecklistHandler {
 public:
  virtual ~IChecklistHandler() = default;
  // Carries out `Task`; may change the task (its CLEID included). True when the work is done, so
  // that dispatch with status update completes the entry.
  virtual bool HandleChecklistTask(TChecklistTask& Task) = 0;
};

// Makes a handler for one dispatch; may return null for a class that offers no handler.
using TChecklistHandlerClass = std::function<std::unique_ptr<IChecklistHandler>()>;

// Registers (or replaces) the class `ClassName`. Names compare without regard to letter case.
// Client-processing thread only, like every dispatch.
void RegisterChecklistHandlerClass(const std::string& ClassName, TChecklistHandlerClass Class);
// Removes the class; nothing when it is not registered.
void UnregisterChecklistHandlerClass(const std::string& ClassName);
// A new handler of class `ClassName`; null when the class is not registered or offers no
// handler.
std::unique_ptr<IChecklistHandler> CreateChecklistHandler(const std::string& ClassName);

}  // namespace vx

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

// The checklist handler registry: the extension point through which the work of a workflow
// category is plugged in. VX_CATEGORIES names, for each category, the class that carries out its
// tasks (CAT_DESCRIPTION); dispatch looks that name up in the registry it is given. The service
// registers no class.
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

// Class names to handler classes. Owned by whoever dispatches tasks and passed to the dispatch
// operations (TChecklistTask::DispatchTask); an empty registry dispatches nothing. Not
// thread-safe: filled before the dispatches and used by the thread that runs them.
class TChecklistHandlers {
 public:
  // Registers (or replaces) the class `ClassName`. Names compare without regard to letter case.
  void Register(const std::string& ClassName, TChecklistHandlerClass Class);
  // A new handler of class `ClassName`; null when the class is not registered or offers no
  // handler.
  std::unique_ptr<IChecklistHandler> Create(const std::string& ClassName) const;

 private:
  struct TCaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, TChecklistHandlerClass, TCaseInsensitiveLess> FClasses;
};

}  // namespace vx

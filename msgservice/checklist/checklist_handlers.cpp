#include "msgservice/checklist/checklist_handlers.h"

#include <map>

#include "zelkit/core/text.h"

namespace vx {

namespace {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return zel::UpperCase(a) < zel::UpperCase(b);
  }
};

std::map<std::string, TChecklistHandlerClass, CaseInsensitiveLess>& Registry() {
  static std::map<std::string, TChecklistHandlerClass, CaseInsensitiveLess> registry;
  return registry;
}

}  // namespace

void RegisterChecklistHandlerClass(const std::string& ClassName, TChecklistHandlerClass Class) {
  Registry()[ClassName] = std::move(Class);
}

void UnregisterChecklistHandlerClass(const std::string& ClassName) { Registry().erase(ClassName); }

std::unique_ptr<IChecklistHandler> CreateChecklistHandler(const std::string& ClassName) {
  if (ClassName.empty()) return nullptr;
  auto found = Registry().find(ClassName);
  if (found == Registry().end() || !found->second) return nullptr;
  return found->second();
}

}  // namespace vx

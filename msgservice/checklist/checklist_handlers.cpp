/*
 * Maps class names, ordered without regard to letter case, to handler factories: Register stores a
 * factory and Create calls the stored one to make a fresh handler.
 */
#include "msgservice/checklist/checklist_handlers.h"

#include "zelkit/core/text.h"

namespace vx {

bool TChecklistHandlers::TCaseInsensitiveLess::operator()(const std::string& a,
                                                          const std::string& b) const {
  // Upper-cased copies are compared, so "Lab" and "LAB" are one key.
  return zel::UpperCase(a) < zel::UpperCase(b);
}

void TChecklistHandlers::Register(const std::string& ClassName, TChecklistHandlerClass Class) {
  FClasses[ClassName] = std::move(Class);
}

std::unique_ptr<IChecklistHandler> TChecklistHandlers::Create(const std::string& ClassName) const {
  if (ClassName.empty()) return nullptr;
  auto found = FClasses.find(ClassName);
  if (found == FClasses.end() || !found->second) return nullptr;
  return found->second();
}

}  // namespace vx

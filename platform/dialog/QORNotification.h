#pragma once
#include "base/QORObject.h"

// A message a command sends to the commands that registered for it. Callbacks match a
// notification by its type name. The name is the process's one copy of it (type names are
// few and live as long as the process), so a notification holds a pointer, not a string.
class QOR_FRAMEWORK_API QORNotification : public QORObject {
 public:
  explicit QORNotification(const char* typeName);
  ~QORNotification() override;

  const char* GetTypeName() const { return typeName_; }

 protected:
  // A name that already lives as long as the process (a class's constant) is kept as given:
  // a notification made for every delivery then costs no lookup and no copy.
  struct LastingName {
    const char* name;
  };
  explicit QORNotification(LastingName typeName) : typeName_(typeName.name ? typeName.name : "") {}

 private:
  const char* typeName_;
};

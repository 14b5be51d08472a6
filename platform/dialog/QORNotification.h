#pragma once
#include <string>

#include "base/QORObject.h"

// A message a command sends to the commands that registered for it. Callbacks match a
// notification by its type name.
class QOR_FRAMEWORK_API QORNotification : public QORObject {
 public:
  explicit QORNotification(const char* typeName);
  ~QORNotification() override;

  const char* GetTypeName() const { return typeName_.c_str(); }

 private:
  std::string typeName_;
};

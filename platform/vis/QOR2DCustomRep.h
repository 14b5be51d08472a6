#pragma once
#include <optional>
#include <vector>

#include "vis/QOR2DRep.h"
#include "vis/QORGraphicAttributeSet.h"

class QOR2DGP;

// A representation that draws its primitives, each with its own attribute set (copied, may be
// null). It owns the primitives and ends them with itself.
class QOR_FRAMEWORK_API QOR2DCustomRep : public QOR2DRep {
 public:
  struct Primitive {
    QOR2DGP* gp;
    std::optional<QORGraphicAttributeSet> attributes;
  };

  QOR2DCustomRep() = default;
  QOR2DCustomRep(QOR2DGP* gp, const QORGraphicAttributeSet* attributes);

  void AddGP(QOR2DGP* gp, const QORGraphicAttributeSet* attributes);
  const std::vector<Primitive>& GetPrimitives() const { return primitives_; }

 protected:
  ~QOR2DCustomRep() override;

 private:
  std::vector<Primitive> primitives_;
};

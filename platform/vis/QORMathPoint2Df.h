#pragma once

// A point of the 2D model space.
class QORMathPoint2Df {
 public:
  QORMathPoint2Df(float x, float y) : x_(x), y_(y) {}
  float GetX() const { return x_; }
  float GetY() const { return y_; }

 private:
  float x_;
  float y_;
};

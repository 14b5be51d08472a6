#pragma once

// Which point of a text lies on the text's position. Rows run top, base line, middle; columns
// left, centre, right.
enum QORAnchorPoint {
  QORAnchorTopLeft = 0,
  QORAnchorTopCenter = 1,
  QORAnchorTopRight = 2,
  QORAnchorBaseLeft = 3,
  QORAnchorBaseCenter = 4,
  QORAnchorBaseRight = 5,
  QORAnchorMiddleLeft = 6,
  QORAnchorMiddleCenter = 7,
  QORAnchorMiddleRight = 8,
};

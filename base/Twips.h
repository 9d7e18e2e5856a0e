#pragma once

#include <QRect>
#include <cmath>

namespace mf {

// 1 twip = 1/15 device-independent pixel (1440 twips per inch at 96 dpi).
inline int twips(double t) {
    return static_cast<int>(std::lround(t / 15.0));
}
inline QRect twipsRect(double left, double top, double width, double height) {
    return QRect(twips(left), twips(top), twips(width), twips(height));
}
inline double toTwips(int pixels) {
    return pixels * 15.0;
}

} // namespace mf

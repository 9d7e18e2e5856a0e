#pragma once

// The settings of gradient and pattern fill layers, and the patterns that the latter name,
// read from their blocks. Nothing here refuses a document: what cannot be read is left out.

#include "Document.h"

#include <QByteArrayView>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace mf::psd {

struct DescriptorValue;
// A gradient's or pattern's settings from the descriptor that holds them: a fill layer's, or
// an overlay effect's.
model::GradientFill gradientOf(const DescriptorValue& d);
model::PatternFill patternOf(const DescriptorValue& d);

// A 'GdFl' block's settings; nullopt when its descriptor cannot be read.
std::optional<model::GradientFill> gradientFillOf(QByteArrayView block);
// A 'PtFl' block's settings, without the pattern's pixels.
std::optional<model::PatternFill> patternFillOf(QByteArrayView block);

// What a walk over 'Patt', 'Pat2' and 'Pat3' blocks found.
struct PatternsFound {
    std::map<QString, std::shared_ptr<const model::Pattern>> byId;
    qint64 pixels = 0; // decoded so far, against kMaxPatternPixels
};
// Decoded patterns stay below this many pixels together.
inline constexpr qint64 kMaxPatternPixels = qint64(64) << 20;

// Decodes the RGB, grayscale and indexed patterns of one block whose ids are `wanted` into
// `found`; patterns that cannot be read are left out.
void readPatterns(QByteArrayView block, const std::set<QString>& wanted, PatternsFound& found);

} // namespace mf::psd

#pragma once

// The fuzz entry points. Each takes one input of any content, and whatever it holds, the code
// under test must end in a result or an AppError. A crash, a sanitizer report, an uncaught
// exception or a result that contradicts itself (checked here, then abort()) is a finding.
// The same functions run in the libFuzzer binaries (fuzz-<name>) and, without libFuzzer, in
// the test that replays the committed inputs.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mf::fuzz {

// Makes the QApplication (offscreen) when there is none yet, registers the PSD engine and
// makes the scratch folder. Call once before the first entry.
void prepare();

// Opens the input with the PSD engine, as a document or as a picture, walks the whole tree,
// copies every layer and sends copied pictures the way the PSD export takes them: written as
// our BMP, opened as a picture document, saved with SaveAs and read back.
void psdDocument(const uint8_t* data, size_t size);
// Reads the input with readOwnBitmap(); what it takes must write back to the same rows.
void ownBitmap(const uint8_t* data, size_t size);
// Assigns the input as CFontPreview's font file (twice) and reads every property.
void fontFile(const uint8_t* data, size_t size);

struct Target {
    const char* name; // its folder under tests/fuzz/corpus and tests/fuzz/regressions
    void (*run)(const uint8_t* data, size_t size);
};
inline constexpr Target kTargets[] = {{"psd", psdDocument}, {"bmp", ownBitmap}, {"font", fontFile}};

// The target of that name, or null.
const Target* findTarget(std::string_view name);

} // namespace mf::fuzz

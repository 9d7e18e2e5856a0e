#pragma once

namespace mf::psd {

// Registers the built-in PSD engine as the host application under mf::kHostProgId.
void registerEngine();

} // namespace mf::psd

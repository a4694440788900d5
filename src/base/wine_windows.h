// Whether this Windows process runs under Wine. Only for the few places where
// Wine lacks a Windows facility and the code accepts that, never to change
// behaviour on Windows itself.
#pragma once

namespace korvex {

// True when ntdll.dll exports wine_get_version (Wine's own marker).
[[nodiscard]] bool RunningUnderWine();

}  // namespace korvex

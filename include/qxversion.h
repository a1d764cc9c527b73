// The application's name (its preference section) and version text, which
// every floor of the engine may print.
#pragma once

constexpr const char kAppName[] = "qxrt";
constexpr const char kAppVersionText[] = "7.0b61";

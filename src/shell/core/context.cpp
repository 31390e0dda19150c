/*
 * Fills a Config from constants and build settings, then derives from its text the forms other
 * code works with: a numeric version and the development server's host and port. build_context
 * runs these steps in order, and the first value that fails to parse ends it with an error text,
 * so no half-filled context gets out. Both parsers rely on one strict number reader and pass
 * failure back as text. The finished Context points at the asset table instead of owning it, so
 * the table must outlive it.
 */
#include "shell/core/context.hpp"

#include <charconv>

#include "build_settings.hpp"
#include "shell/core/csp.hpp"
#include "shell/core/permissions.hpp"

#ifndef BRANTOVER_AUTHORS
// Used only when the build defines no author text of its own.
#define BRANTOVER_AUTHORS "BRANTOVER Team"
#endif

namespace shell {

namespace {

constexpr std::string_view kProductName = "BRANTOVER Launcher";
constexpr std::string_view kDescription = "Desktop launcher for BRANTOVER";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kDevUrl = "http://localhost:1420";

// Accepts plain decimal digits only. from_chars stops at the first character it can't use, so
// comparing `end` with the end of the text is what refuses "12a"; a sign, a space or a value too
// big for unsigned fails too. "0" passes, "01" does not.
std::expected<unsigned, std::string> number(std::string_view text, std::string_view what) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
    return std::unexpected("invalid " + std::string(what) + " `" + std::string(text) + "`");
  return value;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(permissions::kMainWindow);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 980;
  w.min_height = 700;
  w.centered = true;
  w.decorations = false;
  w.devtools = config::development;
  return w;
}

}  // namespace

// The result points into `config.windows`: it is valid only while this context lives and that
// vector is unchanged. An unknown label gives null.
const WindowConfig* Context::window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  // Cutting first keeps dots of the suffix out of the split: "1.2.3-rc.1" becomes "1.2.3". With
  // neither sign present, find_first_of gives npos and substr keeps the whole text.
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos) return std::unexpected("invalid version `" + std::string(text) + "`");
    auto n = number(core.substr(0, dot), "version number");
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::expected<DevServer, std::string> parse_dev_server(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::unexpected("development server must be plain http");
  url.remove_prefix(scheme.size());
  if (url.ends_with('/')) url.remove_suffix(1);
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("development server needs host and port");
  auto port = number(url.substr(colon + 1), "port");
  if (!port || *port == 0 || *port > 65535) return std::unexpected("invalid development server port");
  return DevServer{std::string(url.substr(0, colon)), *port};
}

std::expected<Context, std::string> build_context(const assets::Table& table, std::optional<Icon> icon) {
  Context c;
  c.config.product_name = std::string(kProductName);
  c.config.version = std::string(config::version);
  c.config.identifier = std::string(config::app_identifier);
  c.config.description = std::string(kDescription);
  c.config.package_name = std::string(config::executable_name);  // also the executable's name
  c.config.authors = BRANTOVER_AUTHORS;
  c.config.frontend_dist = std::string(kFrontendDist);
  c.config.dev_url = std::string(kDevUrl);
  c.config.bundle_icons = {"icons/icon.icns", "icons/128x128.png"};
  c.config.windows = {main_window()};
  c.config.production_policy = csp::kProduction;
  c.config.development_policy = csp::kDevelopment;
  c.config.development = config::development;

  auto version = parse_version(c.config.version);
  if (!version) return std::unexpected(version.error());
  // Checked in production builds as well, so a bad address fails every build kind and not just
  // development.
  auto dev = parse_dev_server(c.config.dev_url);
  if (!dev) return std::unexpected(dev.error());
  for (const auto& w : c.config.windows)
    if (w.label.empty()) return std::unexpected(std::string("window without a label"));

  c.package = PackageInfo{c.config.product_name, *version, c.config.authors, c.config.description,
                          c.config.package_name};
  c.dev_server = *dev;
  c.assets = &table;
  c.default_icon = icon;
  return c;
}

}  // namespace shell

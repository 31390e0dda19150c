// embed_assets DIST ICON OUT: compresses every file under DIST as one brotli stream and
// writes OUT, a C++ source with the asset table, the SHA-256 hash sources of the
// scripts (and of each HTML page's inline scripts) and the icon ICON decoded to RGBA.
// OUT is rewritten only when its text changes.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kIconSize = 128;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("brotli failed");
  out.resize(size);
  return out;
}

// "'sha256-" + base64(SHA-256(bytes)) + "'"
std::string hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) fail("sha256 failed");
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// Bodies of the <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    std::size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    std::string tag = lower.substr(at, open_end - at);
    std::size_t close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(open_end + 1, close - open_end - 1));
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void bytes_array(std::ostringstream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(8) const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  out << "};\n";
}

std::string icon_rgba(const fs::path& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) fail("cannot decode " + path.string() + ": " + (error ? error->message : "?"));
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w != kIconSize || h != kIconSize || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    fail("the icon must be a 128x128 image with 8 bits a sample");
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::string out;
  for (int y = 0; y < h; ++y) out.append(reinterpret_cast<const char*>(pixels + y * stride), w * 4);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: embed_assets DIST ICON OUT");
  fs::path dist = argv[1];
  if (!fs::is_directory(dist)) fail(dist.string() + " is not a folder");

  std::map<std::string, std::string> files;  // key -> plain bytes, sorted by key
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    files[key] = read(entry.path());
  }
  if (!files.contains("/index.html")) fail("no index.html in " + dist.string());

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js") || key.ends_with(".mjs")) script_hashes.push_back(hash_source(bytes));
    if (key.ends_with(".html")) {
      auto& list = page_hashes[key];
      for (const auto& body : inline_scripts(bytes)) list.push_back(hash_source(body));
    }
  }

  std::ostringstream out;
  out << "// Generated by embed_assets from the built page; do not edit.\n"
      << "#include \"shell/embedded.hpp\"\n\nnamespace shell::embedded {\nnamespace {\n\n";
  std::size_t n = 0;
  for (const auto& [key, bytes] : files) bytes_array(out, "kAsset" + std::to_string(n++), compress(bytes));
  out << "\nconst assets::Asset kAssets[] = {\n";
  n = 0;
  for (const auto& [key, bytes] : files) {
    out << "    {" << quoted(key) << ", kAsset" << n << "},\n";
    ++n;
  }
  out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) out << "    " << quoted(h) << ",\n";
  if (script_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";
  n = 0;
  for (const auto& [key, list] : page_hashes) {
    out << "const std::string_view kPage" << n++ << "[] = {";
    for (const auto& h : list) out << quoted(h) << ", ";
    out << "\"\"};\n";
  }
  out << "\nconst assets::PageHashes kPages[] = {\n";
  n = 0;
  for (const auto& [key, list] : page_hashes)
    out << "    {" << quoted(key) << ", std::span<const std::string_view>(kPage" << n++ << ", " << list.size()
        << ")},\n";
  out << "};\n\n";
  bytes_array(out, "kIcon", icon_rgba(argv[2]));
  out << "\n}  // namespace\n\n"
      << "const assets::Table& table() {\n"
      << "  static const assets::Table t{kAssets, std::span<const std::string_view>(kScriptHashes, "
      << script_hashes.size() << "), kPages};\n  return t;\n}\n\n"
      << "Icon icon() { return Icon{" << kIconSize << ", " << kIconSize << ", kIcon}; }\n\n"
      << "}  // namespace shell::embedded\n";

  std::string text = out.str();
  fs::path target = argv[3];
  if (fs::exists(target) && read(target) == text) return 0;
  fs::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) fail("cannot write " + target.string());
  return 0;
}

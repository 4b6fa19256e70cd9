// skiffgate-icons: writes the app's icon, the status item's glyph as the tray draws it when a
// tunnel is up, as PNG files of a hicolor icon theme:
//
//   skiffgate-icons DIR [SIZE...]
//
// writes DIR/<n>x<n>/apps/skiffgate.png for each size (by default those desktops ask for).
// The build runs it, so the installed icons are the very pixels the tray shows. Exit codes:
// 0 written, 1 a picture could not be drawn or written, 2 a usage error.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/icon/icon.h"

namespace {

namespace icon = skiffgate::gui::icon;

constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 96, 128, 256, 512};

bool makeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool writeIcon(const std::string& dir, int size) {
  auto img = icon::Glyph(icon::Icon::kConnected, size);
  if (!img.ok()) {
    std::fprintf(stderr, "skiffgate-icons: %d: %s\n", size, img.error().text().c_str());
    return false;
  }
  auto png = icon::EncodePNG(*img);
  if (!png.ok()) {
    std::fprintf(stderr, "skiffgate-icons: %d: %s\n", size, png.error().text().c_str());
    return false;
  }
  std::string n = std::to_string(size);
  std::string sizeDir = dir + "/" + n + "x" + n;
  std::string appsDir = sizeDir + "/apps";
  std::string path = appsDir + "/skiffgate.png";
  if (!makeDir(dir) || !makeDir(sizeDir) || !makeDir(appsDir)) {
    std::perror(("skiffgate-icons: mkdir " + appsDir).c_str());
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(("skiffgate-icons: " + path).c_str());
    return false;
  }
  bool ok = std::fwrite(png->data(), 1, png->size(), f) == png->size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "skiffgate-icons: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: skiffgate-icons DIR [SIZE...]\n");
    return 2;
  }
  std::vector<int> sizes;
  for (int i = 2; i < argc; i++) {
    char* end = nullptr;
    long n = std::strtol(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || n < 1 || n > icon::kMaxSize) {
      std::fprintf(stderr, "skiffgate-icons: bad size %s\n", argv[i]);
      return 2;
    }
    sizes.push_back(static_cast<int>(n));
  }
  if (sizes.empty()) sizes.assign(std::begin(kSizes), std::end(kSizes));
  for (int size : sizes) {
    if (!writeIcon(argv[1], size)) return 1;
  }
  return 0;
}

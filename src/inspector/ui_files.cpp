/*
 * Joins two file trees into one for the file server. Stat, ReadDir and Open each ask VendorName
 * first: a match goes to the vendor tree with the prefix cut off, any other name goes to the pages
 * unchanged.
 */
#include "inspector/ui_files.h"

#include <algorithm>

#include "embed/lumoui.h"
#include "embed/lumoui_vendor.h"

namespace lumo::inspector {
namespace {

// Mounted puts the vendor tree under "vendor/" beside the pages.
class Mounted final : public front::FileSystem {
 public:
  Mounted(std::unique_ptr<front::FileSystem> pages, std::unique_ptr<front::FileSystem> vendor)
      : pages_(std::move(pages)), vendor_(std::move(vendor)) {}

  core::Result<front::FileInfo> Stat(const std::string& name) const override {
    if (auto rest = VendorName(name)) {
      auto info = vendor_->Stat(*rest);
      // An empty rest is the vendor tree's own root, which must appear here under its mounted
      // name.
      if (info && rest->empty()) info->name = kVendorDir;
      return info;
    }
    return pages_->Stat(name);
  }

  core::Result<std::vector<front::FileInfo>> ReadDir(const std::string& name) const override {
    if (auto rest = VendorName(name)) return vendor_->ReadDir(*rest);
    auto entries = pages_->ReadDir(name);
    // Only the root listing gains the folder, and only if the pages have no entry of that name, so
    // it is not listed twice.
    if (entries && name.empty() && std::ranges::find(*entries, kVendorDir, &front::FileInfo::name) == entries->end()) {
      entries->push_back(front::FileInfo{std::string(kVendorDir), true, 0, 0});
    }
    return entries;
  }

  core::Result<std::unique_ptr<front::FileReader>> Open(const std::string& name) const override {
    if (auto rest = VendorName(name)) return vendor_->Open(*rest);
    return pages_->Open(name);
  }

 private:
  // "vendor" gives "", "vendor/a.js" gives "a.js", and "vendors/a.js" gives nothing because a
  // slash must follow the prefix. The size test keeps that index within the name.
  static std::optional<std::string> VendorName(const std::string& name) {
    if (name == kVendorDir) return std::string();
    if (name.size() > kVendorDir.size() && name.starts_with(kVendorDir) && name[kVendorDir.size()] == '/') {
      return name.substr(kVendorDir.size() + 1);
    }
    return std::nullopt;
  }

  std::unique_ptr<front::FileSystem> pages_;
  std::unique_ptr<front::FileSystem> vendor_;
};

}  // namespace

std::unique_ptr<front::FileSystem> UIFileSystem(const std::string& pagesDir) {
  auto pages = pagesDir.empty() ? front::EmbeddedFileSystem(embed::lumoui()) : front::DiskFileSystem(pagesDir);
  return std::make_unique<Mounted>(std::move(pages), front::EmbeddedFileSystem(embed::lumoui_vendor()));
}

}  // namespace lumo::inspector

#include "murmelo/ui/ServicesStatus.hpp"

#include <plist/plist.h>

#include <QStandardPaths>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace murmelo::ui {

namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

bool isDictionary(plist_t node) { return node && plist_get_node_type(node) == PLIST_DICT; }

// Calls `visit(key, value)` for each entry until it returns true.
template <typename Visit>
bool anyEntry(plist_t dict, Visit visit) {
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  if (!iter) return false;
  bool found = false;
  while (!found) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter, &key, &value);
    if (!key) break;
    found = visit(std::string_view(key), value);
    std::free(key);
  }
  std::free(iter);
  return found;
}

}  // namespace

std::filesystem::path servicesStatusPath(const std::filesystem::path& home) {
  return home / "Library" / "Preferences" / "pbs.plist";
}

bool servicesCommandEnabled(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || data.empty() || data.size() > UINT32_MAX) return false;
  plist_t parsed = nullptr;
  plist_from_memory(data.data(), uint32_t(data.size()), &parsed);
  const PlistPtr root(parsed);
  if (!isDictionary(root.get())) return false;
  plist_t status = plist_dict_get_item(root.get(), "NSServicesStatus");
  if (!isDictionary(status)) return false;
  return anyEntry(status, [](std::string_view key, plist_t value) {
    if (key.find(kServicesMenuTitle) == std::string_view::npos || !isDictionary(value)) return false;
    plist_t flag = plist_dict_get_item(value, "enabled_context_menu");
    if (!flag || plist_get_node_type(flag) != PLIST_BOOLEAN) return false;
    uint8_t on = 0;
    plist_get_bool_val(flag, &on);
    return on != 0;
  });
}

QStringList keyboardSettingsCommand() {
  const QStringList candidates[] = {
      {QStringLiteral("gnome-control-center"), QStringLiteral("keyboard")},
      {QStringLiteral("systemsettings"), QStringLiteral("kcm_keys")},
      {QStringLiteral("xfce4-keyboard-settings")},
  };
  for (const QStringList& command : candidates) {
    const QString program = QStandardPaths::findExecutable(command.first());
    if (program.isEmpty()) continue;
    QStringList found = command;
    found.first() = program;
    return found;
  }
  return {};
}

}  // namespace murmelo::ui

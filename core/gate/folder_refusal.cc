#include "core/gate/folder_refusal.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::core {
namespace {

// Folders of the system: `exact` ones hold the system or every user's
// files; everything inside a `tree` belongs to the system.
struct SystemFolders {
  std::vector<std::string_view> exact;
  std::vector<std::string_view> tree;
};

const SystemFolders& system_folders(std::string_view platform) {
  static const SystemFolders kMacos{
      {"/Applications", "/Library", "/Network", "/System", "/Users", "/Volumes", "/cores", "/opt",
       "/private", "/private/var", "/var"},
      {"/System", "/bin", "/dev", "/etc", "/private/etc", "/sbin", "/usr"},
  };
  static const SystemFolders kLinux{
      {"/home", "/media", "/mnt", "/opt", "/root", "/run", "/snap", "/srv", "/var"},
      {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/sbin",
       "/sys", "/usr"},
  };
  static const SystemFolders kNone;
  if (platform == "macos") return kMacos;
  if (platform == "linux") return kLinux;
  return kNone;
}

// Whether `inner` lies strictly inside `outer` (both absolute and normal).
bool is_inside(std::string_view inner, std::string_view outer) {
  if (inner == outer) return false;
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

constexpr const char* kDownloads = "Choose a folder of your own, such as Downloads.";

// What to choose inside `holder`, a folder that holds Quillmere's `own`
// places further down: every folder on the way to one of them is refused
// too, so the advice names the ones to pass over.
std::string advice_inside(const std::string& holder, const std::vector<std::string>& own) {
  std::vector<std::string> names;
  for (const std::string& place : own) {
    if (place.empty() || !is_inside(place, holder)) continue;
    std::string_view rest = std::string_view(place).substr(holder == "/" ? 1 : holder.size() + 1);
    std::string name(rest.substr(0, rest.find('/')));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += "“" + names[i] + "”";
  }
  return "Choose one folder inside it other than " + list + ".";
}

// A folder's device and inode, as its status gives them through links.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const std::string& path) {
  struct stat status;
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FolderId{status.st_dev, status.st_ino};
}

// One of the places as it is on disk: its own identity and that of each
// folder above it (by its path made absolute and normal, its links already
// resolved), with that folder's path.
struct PlaceIds {
  std::optional<FolderId> self;
  std::vector<std::pair<FolderId, std::string>> above;  // nearest first
};

PlaceIds place_ids(const std::string& place) {
  PlaceIds ids;
  if (place.empty()) return ids;
  ids.self = folder_id(place);
  for (std::string up = place; up != "/";) {
    up = dir_name(up);
    if (std::optional<FolderId> id = folder_id(up)) ids.above.emplace_back(*id, up);
  }
  return ids;
}

bool is_place(const std::optional<FolderId>& id, const FolderId& folder) {
  return id && *id == folder;
}

// The folder above `place` whose identity is `folder`, or "".
std::string above_as(const PlaceIds& place, const FolderId& folder) {
  for (const auto& [id, path] : place.above) {
    if (id == folder) return path;
  }
  return "";
}

}  // namespace

RefusalPlaces refusal_places() {
  const UserPaths& paths = user_paths();
  auto resolved = [](const std::string& p) { return p.empty() ? p : resolved_path(p); };
  return {resolved(paths.home), resolved(paths.support_dir),  resolved(paths.plist_file),
          platform_name(),      resolved(paths.own_logs_dir), resolved(paths.autostart_file)};
}

namespace {

// folder_refusal judged by the paths alone.
std::optional<Refusal> refusal_by_path(const std::vector<std::string>& candidates,
                                       const RefusalPlaces& places) {
  auto place = [](const std::string& p) { return p.empty() ? p : absolute_normal_path(p); };
  const std::string home = place(places.home);
  const std::string state = place(places.state_folder);
  const std::string agent = place(places.agent_file);
  const std::string logs = place(places.logs_folder);
  const std::string autostart = place(places.autostart_file);
  const std::vector<std::string> own{state, logs, agent, autostart};
  const SystemFolders& system = system_folders(places.platform);
  for (const std::string& p : candidates) {
    if (p == "/") return Refusal{"it holds the whole system and everyone’s files", kDownloads};
    if (!home.empty() && p == home) {
      return Refusal{"it is your home folder, which holds all your files",
                     "Choose a folder inside it, such as Downloads."};
    }
    if (!home.empty() && is_inside(home, p)) {
      return Refusal{"it holds your home folder",
                     "Choose a folder inside your home folder, such as Downloads."};
    }
    bool exact = std::find(system.exact.begin(), system.exact.end(), p) != system.exact.end();
    bool tree = std::any_of(system.tree.begin(), system.tree.end(),
                            [&p](std::string_view t) { return p == t || is_inside(p, t); });
    if (exact || tree) {
      return Refusal{"it belongs to the system",
                     "Quillmere cleans only your own folders. " + std::string(kDownloads)};
    }
    if (!home.empty() && p == join_path(home, "Library") && is_inside(state, p)) {
      return Refusal{"it holds the settings and data of your apps, Quillmere’s own among them",
                     "Choose one folder inside it, such as Caches."};
    }
    if (!state.empty() && (p == state || is_inside(p, state))) {
      return Refusal{"Quillmere keeps its own settings there",
                     "Quillmere never cleans its own folder. " + std::string(kDownloads)};
    }
    if (!logs.empty() && (p == logs || is_inside(p, logs))) {
      return Refusal{"Quillmere keeps its logs there",
                     "Quillmere never cleans its own folder. " + std::string(kDownloads)};
    }
    // The folders that hold them: the one right above the state or logs
    // folder holds other apps' folders beside Quillmere's; further up
    // (~/.local, ~/.config on Linux) every folder on the way is refused.
    if (!state.empty() && dir_name(state) == p) {
      return Refusal{"it holds Quillmere’s own settings",
                     "Choose one folder inside it other than Quillmere’s."};
    }
    if (!logs.empty() && dir_name(logs) == p) {
      return Refusal{"it holds Quillmere’s logs",
                     "Choose one folder inside it other than Quillmere’s."};
    }
    if (!agent.empty() && dir_name(agent) == p) {
      return Refusal{
          "it holds Quillmere’s background agent",
          "Quillmere does not clean the folder of background agents. " + std::string(kDownloads)};
    }
    if (!autostart.empty() && dir_name(autostart) == p) {
      return Refusal{
          "it holds the programs that start when you log in, Quillmere’s background "
          "agent among them",
          "Quillmere does not clean the folder of programs started at login. " +
              std::string(kDownloads)};
    }
    if (!state.empty() && is_inside(state, p)) {
      return Refusal{"it holds Quillmere’s own settings", advice_inside(p, own)};
    }
    if (!logs.empty() && is_inside(logs, p)) {
      return Refusal{"it holds Quillmere’s logs", advice_inside(p, own)};
    }
    if ((!agent.empty() && is_inside(agent, p)) ||
        (!autostart.empty() && is_inside(autostart, p))) {
      return Refusal{"it holds Quillmere’s background agent", advice_inside(p, own)};
    }
  }
  return std::nullopt;
}

// The refusal of the folder `path` (absolute, normal, its links resolved
// where they could be) judged by what it is on disk rather than by its
// name: a bind mount or another path of "/", of the home folder or a folder
// that holds it, of a folder of the system or one inside it, of the state or
// logs folder or one inside it, of a folder that holds one of Quillmere's
// places. Each reads as the refusal of the original folder it stands for.
std::optional<Refusal> refusal_by_identity(const std::string& path, const RefusalPlaces& places) {
  std::optional<FolderId> self = folder_id(path);
  if (!self) return std::nullopt;
  // The folder and the folders above it, as its path reaches them.
  std::vector<FolderId> chain{*self};
  for (std::string up = path; up != "/";) {
    up = dir_name(up);
    if (std::optional<FolderId> id = folder_id(up)) chain.push_back(*id);
  }
  auto inside = [&chain](const std::optional<FolderId>& id) {
    return id && std::find(chain.begin(), chain.end(), *id) != chain.end();
  };
  auto as = [&places](const std::string& original) { return refusal_by_path({original}, places); };
  auto place = [](const std::string& p) { return p.empty() ? p : absolute_normal_path(p); };
  if (is_place(folder_id("/"), *self)) return as("/");
  const std::string home = place(places.home);
  const PlaceIds home_ids = place_ids(home);
  if (is_place(home_ids.self, *self)) return as(home);
  if (std::string above = above_as(home_ids, *self); !above.empty()) return as(above);
  const SystemFolders& system = system_folders(places.platform);
  for (std::string_view exact : system.exact) {
    if (is_place(folder_id(std::string(exact)), *self)) return as(std::string(exact));
  }
  for (std::string_view tree : system.tree) {
    if (inside(folder_id(std::string(tree)))) return as(std::string(tree));
  }
  for (const std::string& own : {place(places.state_folder), place(places.logs_folder)}) {
    if (!own.empty() && inside(folder_id(own))) return as(own);
  }
  for (const std::string& own : {place(places.state_folder), place(places.logs_folder),
                                 place(places.agent_file), place(places.autostart_file)}) {
    if (own.empty()) continue;
    if (std::string above = above_as(place_ids(own), *self); !above.empty()) return as(above);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> folder_refusal(std::string_view path,
                                      const std::optional<std::string>& real_path,
                                      const RefusalPlaces& places) {
  std::vector<std::string> candidates;
  if (!path.empty()) candidates.push_back(absolute_normal_path(path));
  if (real_path && !real_path->empty()) candidates.push_back(absolute_normal_path(*real_path));
  if (std::optional<Refusal> refused = refusal_by_path(candidates, places)) return refused;
  if (candidates.empty()) return std::nullopt;
  // The folder where its links lead, when known: the folders on its path
  // are then the ones above it.
  return refusal_by_identity(candidates.back(), places);
}

std::optional<Refusal> folder_refusal(const std::string& path) {
  return folder_refusal(path, real_path(path), refusal_places());
}

std::string refusal_text(const std::string& path, const Refusal& refusal) {
  return "Quillmere does not clean " + path + ": " + refusal.reason + ". " + refusal.advice;
}

}  // namespace quillmere::core

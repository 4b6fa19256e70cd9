// Rules management: the five rules methods, giving a tunnel's rules to its engine when it
// connects and whenever its rules or the rules mode change, and adding lists or other rule files
// to a tunnel's rules.

#include <chrono>

#include "base/url.h"
#include "daemon/daemon.h"

namespace skiffgate::daemon {

namespace log = base::log;
using base::Error;
using base::Result;

namespace {

// Rule lists are downloaded within this time and up to this size.
constexpr auto kDownloadTimeout = std::chrono::seconds(30);
constexpr size_t kDownloadLimit = 4194304;

// In native mode the rules live in the routing table: two tunnels whose rules both send
// everything through themselves would fight over the default route.
const Error ErrNativeProxyUsed =
    base::NewSentinel("rules ending in \"all, proxy\" in native mode are already used");

Error invalid(std::string message) { return ipc::NewError(ipc::kInvalid, std::move(message)); }

// A list's URL as the log shows it: a password in it is replaced, since every control client
// may read the log.
std::string redacted(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u.ok() || !u->User || !u->User->PasswordSet()) return url;
  return u->Redacted();
}

}  // namespace

Error RulesErr(const Error& err) {
  if (!err) return err;
  Error mapped = StoreErr(err);
  if (!mapped.same(err)) return mapped;
  return invalid(err.text());
}

Result<json> Daemon::rulesMethod(const base::Context& ctx, const log::Logger& rlog,
                                 std::string_view method, const std::optional<json>& params) {
  if (method == "rules.get") {
    ASSIGN_OR_RETURN(auto p, ipc::DecodeParams<ipc::NameParams>(params));
    auto c = Store.Load(p.Name);
    if (!c.ok()) return StoreErr(c.error());
    auto r = Store.Rules(p.Name);
    if (!r.ok()) return StoreErr(r.error());
    confstore::ModeResult mode = Store.Settings();
    if (mode.error) return mode.error;
    return ipc::ToJSON(ipc::RulesResult{p.Name, r->text, r->on, mode.mode});
  }
  if (method == "rules.put") {
    ASSIGN_OR_RETURN(auto p, ipc::DecodeParams<ipc::RulesPutParams>(params));
    auto warnings = Store.PutRules(p.Name, p.Text);
    if (!warnings.ok()) return RulesErr(warnings.error());
    rlog.Info("rules stored", log::String("tunnel", p.Name),
              log::Int("warnings", static_cast<int64_t>(warnings->size())));
    reapplyRules(p.Name);
    return ipc::ToJSON(ipc::RulesPutResult{*warnings});
  }
  if (method == "rules.enable") {
    ASSIGN_OR_RETURN(auto p, ipc::DecodeParams<ipc::RulesEnableParams>(params));
    RETURN_IF_ERROR(RulesErr(Store.EnableRules(p.Name, !p.Off)));
    rlog.Info("rules turned on or off", log::String("tunnel", p.Name), log::Bool("off", p.Off));
    reapplyRules(p.Name);
    return json();
  }
  if (method == "rules.load") {
    ASSIGN_OR_RETURN(auto p, ipc::DecodeParams<ipc::RulesLoadParams>(params));
    ASSIGN_OR_RETURN(int added, loadList(ctx, p));
    rlog.Info("a list added to the rules", log::String("tunnel", p.Name), log::Int("added", added),
              log::String("url", redacted(p.URL)));
    reapplyRules(p.Name);
    return ipc::ToJSON(ipc::RulesLoadResult{added});
  }
  // "rules.mode"
  ASSIGN_OR_RETURN(auto p, ipc::DecodeParams<ipc::RulesModeParams>(params));
  if (Error err = Store.SetRulesMode(p.Mode)) return invalid(err.text());
  rlog.Info("rules mode set", log::String("mode", p.Mode));
  reapplyRules("");
  return json();
}

Error Daemon::applyRules(const std::string& name, engine::Engine& e,
                         const std::vector<std::shared_ptr<active>>& running,
                         const log::Logger& tlog) {
  // A broken rule file never keeps a tunnel from connecting: it runs without rules.
  auto parsed = Store.ParseRules(name);
  if (!parsed.ok()) {
    tlog.Warn("rules: not applied", log::Err(parsed.error()));
    (void)e.SetRules(nullptr, false);
    return Error();
  }
  for (const std::string& w : parsed->warnings) tlog.Warn("rules: " + w);
  confstore::ModeResult mode = Store.Settings();
  if (mode.error) tlog.Warn("rules: the settings", log::Err(mode.error));
  const bool native = mode.mode == "native";
  const std::shared_ptr<const rules::Set>& set = parsed->set;

  if (set && native && set->Fallback == rules::Action::kProxy) {
    for (const auto& a : running) {
      if (a->name == name) continue;
      engine::Engine* other = a->t->AsEngine();
      if (other == nullptr) continue;
      auto [otherSet, otherNative] = other->Rules();
      if (otherSet && otherNative && otherSet->Fallback == rules::Action::kProxy) {
        Error err = base::Errorf("{} by {}: turn its rules off or end them in \"all, direct\"",
                                 ErrNativeProxyUsed, a->name);
        tlog.Warn("rules: not applied", log::Err(err));
        (void)e.SetRules(nullptr, false);
        return err;
      }
    }
  }

  if (Error err = e.SetRules(set, native)) {
    tlog.Warn("rules: not applied", log::Err(err));
    (void)e.SetRules(nullptr, false);
    return Error();
  }
  if (set) {
    tlog.Info("rules applied", log::String("mode", mode.mode),
              log::Int("rules", static_cast<int64_t>(set->Rules.size())));
  }
  return Error();
}

void Daemon::reapplyRules(const std::string& name) {
  std::vector<std::shared_ptr<active>> running;
  {
    std::lock_guard lock(mu_);
    for (const std::string& n : order_) running.push_back(active_.at(n));
  }
  // In connection order, each compared with the others' rules as they are at that moment: the
  // earlier tunnel keeps native "all, proxy" rules, a later one runs without.
  for (const auto& a : running) {
    if (!name.empty() && a->name != name) continue;
    engine::Engine* e = a->t->AsEngine();
    if (e == nullptr) continue;
    (void)applyRules(a->name, *e, running, Logger.With(log::String("tunnel", a->name)));
  }
}

Result<int> Daemon::loadList(const base::Context& ctx, const ipc::RulesLoadParams& p) {
  rules::Action action = rules::Action::kNone;
  if (!p.Rules) {
    auto a = rules::ParseAction(p.Action);
    if (!a.ok()) return invalid(a.error().text());
    action = *a;
  }
  auto c = Store.Load(p.Name);
  if (!c.ok()) return StoreErr(c.error());

  std::string material;
  if (!p.URL.empty() && !p.Text.empty()) {
    return invalid("give a URL or the text of a file, not both");
  }
  if (!p.URL.empty()) {
    auto body = download(ctx, p.URL);
    if (!body.ok()) return invalid(body.error().text());
    material = std::move(body).value();
  } else if (p.Text.empty()) {
    return invalid("give a URL or the text of a file");
  } else {
    material = p.Text;
  }

  auto current = Store.Rules(p.Name);
  if (!current.ok()) return StoreErr(current.error());
  std::string text = current->text.empty() ? std::string("all, proxy\n") : current->text;

  rules::Edit edit;
  if (p.Rules) {
    auto merged = rules::Merge(text, material);
    if (!merged.ok()) return invalid(fmt::format("the rules: {}", merged.error()));
    edit = std::move(merged).value();
  } else {
    auto list = rules::ParseList(material);
    if (!list.ok()) return invalid(fmt::format("the list: {}", list.error()));
    auto appended = rules::Append(text, *list, action);
    if (!appended.ok()) return RulesErr(appended.error());
    edit = std::move(appended).value();
  }
  if (edit.added > 0) {
    auto stored = Store.PutRules(p.Name, edit.text);
    if (!stored.ok()) return RulesErr(stored.error());
  }
  return edit.added;
}

Result<std::string> Daemon::download(const base::Context& ctx, const std::string& url) {
  // The request's context: the download also ends when the asking connection does.
  auto [dctx, cancel] = base::WithTimeout(ctx, kDownloadTimeout, clock());
  auto body = rules::Download(dctx, HTTP, url, kDownloadLimit);
  cancel();
  return body;
}

}  // namespace skiffgate::daemon

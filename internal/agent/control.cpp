/*
 * Translates control requests and responses between structs and JSON lines, and carries out a
 * request against the model. A line becomes a Request through RequestFromJson, handle picks the
 * model call by its command, and ResponseToJson turns the outcome into the reply; the other two
 * converters serve the client's end. Reading a request is strict, so a malformed line fails before
 * any command can run. Nothing is kept here between calls: all lasting state is behind
 * ControlModel, which is why handle has to run on the loop.
 */
#include "internal/agent/control.h"

#include <memory>
#include <set>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace agent {

namespace {

// A known key of the wrong type fails the whole line.
base::Error takeString(const base::Json& j, const char* key, std::string& out) {
  // A missing key and a null one both leave `out` as it was, so the caller's default stands.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Error();
  if (!it->is_string()) return base::Errorf("%q is not text", key);
  out = it->get<std::string>();
  return base::Error();
}

base::Error takeBool(const base::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Error();
  if (!it->is_boolean()) return base::Errorf("%q is not a flag", key);
  out = it->get<bool>();
  return base::Error();
}

// Finds an object that holds a key twice, which the parser would quietly
// resolve to one of the values. Reads only; builds nothing.
class DuplicateKeys : public nlohmann::json_sax<base::Json> {
 public:
  bool found = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return push(true); }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(false); }
  bool end_array() override { return pop(); }
  // Each open object has its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} sets found.
  // Returning false ends the parse at the first repeat. A key can only come inside an object, so
  // the top entry is never null here.
  bool key(string_t& k) override {
    if (open_.back() && !open_.back()->insert(k).second) found = true;
    return !found;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The line's own parse refuses anything deeper.
  bool push(bool object) {
    // Stopping here leaves found as it is, so too much nesting isn't reported as a repeated key.
    if (open_.size() >= base::kMaxJsonDepth) return false;
    // An array holds no keys, but still gets a null entry so that each end event pops its own
    // level.
    open_.push_back(object ? std::make_unique<std::set<std::string>>() : nullptr);
    return true;
  }
  bool pop() {
    open_.pop_back();
    return true;
  }
  std::vector<std::unique_ptr<std::set<std::string>>> open_;
};

bool hasDuplicateKey(std::string_view line) {
  DuplicateKeys sax;
  (void)base::Json::sax_parse(line.begin(), line.end(), &sax);
  return sax.found;
}

}  // namespace

// Leaves out what the reader would fill in by default. The two optionals go by presence instead,
// so an empty account email is still sent.
base::Json RequestToJson(const Request& r) {
  base::Json j = base::Json::object();
  j["command"] = r.Command;
  if (!r.Name.empty()) j["name"] = r.Name;
  if (r.On) j["on"] = true;
  if (r.Virtual) j["virtual"] = true;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (r.OpenBrowser) j["openBrowser"] = true;
  if (r.Import) j["import"] = StoreImportToJson(*r.Import);
  if (r.AccountEmail) j["accountEmail"] = *r.AccountEmail;
  return j;
}

base::Result<Request> RequestFromJson(std::string_view line) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(line));
  // Needs the raw line, because j has already lost one of the two values. Coming after ParseJson,
  // it only sees lines that parsed.
  if (hasDuplicateKey(line)) return base::Error::New("request holds a key twice");
  if (!j.is_object()) return base::Error::New("request is not an object");
  Request r;
  RETURN_IF_ERROR(takeString(j, "command", r.Command));
  RETURN_IF_ERROR(takeString(j, "name", r.Name));
  RETURN_IF_ERROR(takeBool(j, "on", r.On));
  RETURN_IF_ERROR(takeBool(j, "virtual", r.Virtual));
  RETURN_IF_ERROR(takeString(j, "reason", r.Reason));
  RETURN_IF_ERROR(takeString(j, "code", r.Code));
  RETURN_IF_ERROR(takeBool(j, "openBrowser", r.OpenBrowser));
  if (auto it = j.find("import"); it != j.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(StoreImport imp, StoreImportFromJson(*it));
    r.Import = std::move(imp);
  }
  // Checked here because takeString can't tell a missing key from empty text: without this, a
  // request that names no account would carry "" and handle would compare it.
  if (j.contains("accountEmail") && !j["accountEmail"].is_null()) {
    std::string email;
    RETURN_IF_ERROR(takeString(j, "accountEmail", email));
    r.AccountEmail = std::move(email);
  }
  return r;
}

base::Json ResponseToJson(const Response& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Status) j["status"] = StatusToJson(*r.Status);
  return j;
}

// Looser than the request side: repeated keys aren't looked for, and a missing "ok" reads as
// false, so {} counts as a failure.
base::Result<Response> ResponseFromJson(std::string_view line) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(line));
  if (!j.is_object()) return base::Error::New("response is not an object");
  Response r;
  RETURN_IF_ERROR(takeBool(j, "ok", r.OK));
  RETURN_IF_ERROR(takeString(j, "error", r.Error));
  if (const base::Json* s = base::GetObject(j, "status")) r.Status = StatusFromJson(*s);
  return r;
}

// Commands that return nothing leave err empty and so answer ok. "status" has an empty branch
// because every reply carries the status anyway; without the branch it would end up as an unknown
// command.
Response handle(ControlModel& model, const Request& req) {
  const std::string& c = req.Command;
  base::Error err;
  if (c == "add") {
    err = model.AddToAccount(req.Name, req.OpenBrowser);
  } else if (c == "allow") {
    std::optional<PendingComputer> pending = model.CurrentStatus().PendingComputer;
    // If the person was asked about account A and B is waiting by now, the answer is refused and
    // nothing is allowed. With no email in the request, or nobody waiting, Allow itself decides.
    if (req.AccountEmail && pending && pending->AccountEmail != *req.AccountEmail) {
      err = base::Errorf("%s is no longer the account waiting to be allowed; %s is. Answer again.",
                         *req.AccountEmail, pending->AccountEmail);
    } else {
      err = model.Allow();
    }
  } else if (c == "deny" || c == "deny-report") {
    model.Refuse(c == "deny-report");
  } else if (c == "cancel-add") {
    model.CancelAddToAccount();
  } else if (c == "status") {
  } else if (c == "pause" || c == "resume") {
    model.SetPaused(c == "pause");
  } else if (c == "verify") {
    err = model.HasSession() ? model.ApproveIdentity(req.Code)
                             : base::Error::New("There is no pairing request waiting for approval.");
  } else if (c == "remove" || c == "replace-key") {
    if (!model.Enrolled()) err = base::Error::New("This computer isn't added to an account.");
    else if (c == "remove") model.RemoveFromAccount();
    else model.ReplaceCredential();
  } else if (c == "report") {
    // The reason is checked before enrolment, so the model is only ever handed one of these three
    // texts.
    if (req.Reason != "unknown-account" && req.Reason != "unwanted-access" && req.Reason != "asked-to-install")
      err = base::Errorf("unknown report reason %q", req.Reason);
    else if (!model.Enrolled()) err = base::Error::New("This computer isn't added to an account.");
    else model.Report(req.Reason);
  } else if (c == "dismiss") {
    model.DismissMessages();
  } else if (c == "reconnect") {
    model.Reconnect();
  } else if (c == "disconnect") {
    model.Disconnect();
  } else if (c == "permissions") {
    err = model.RequestDesktopPermission(req.Virtual);
  } else if (c == "open-at-login") {
    // The detailed error goes to the log, and the client gets a general text that names the log
    // file.
    if (base::Error e = model.SetOpenAtLogin(req.On)) {
      base::Logf("open at login: %v", e);
      err = base::Error::New("Tavilo couldn't change whether it starts by itself. Its log explains why: " +
                             model.LogPath());
    }
    // Runs after a failure too, so listeners get word either way.
    model.NotifyListeners();
  } else if (c == "allow-terminal") {
    model.SetAllowTerminal(req.On);
  } else if (c == "keep-reachable") {
    model.SetKeepReachable(req.On);
  } else if (c == "import-user-store") {
    err = req.Import ? model.ImportUserStore(*req.Import) : base::Error::New("missing user store");
  } else if (c == "quit") {
    // Permission is all that is settled here: an allowed quit just answers ok, and the actual
    // quitting is posted to the loop once that answer has been sent.
    if (!model.AllowQuit())
      err = base::Error::New(
          "Tavilo's computer service stays running; use Windows Services or uninstall Tavilo to stop it.");
  } else {
    err = base::Errorf("unknown command %q", c);
  }
  Response r;
  r.OK = !err;
  r.Error = err.Text();
  // Taken last, so the reply shows the state the command left behind, also when it failed.
  r.Status = model.CurrentStatus();
  return r;
}

}  // namespace agent

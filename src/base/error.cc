/*
 * Builds and searches immutable error trees: a non-empty Error points to a shared Rep, and a null
 * pointer is success. New, Wrap, WithErrno and Join create the nodes; Is, FindErrno and IsErrno
 * walk them depth first, testing a node before its causes. ErrnoError turns a system errno into
 * nodes those searches can find.
 */
#include "base/error.h"

#include <cstring>

namespace skiffgate::base {

namespace {
// The accessors return references, so a success value needs objects of static lifetime to refer
// to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), {}, 0}));
}

Error Error::Wrap(std::string text, Error cause) {
  std::vector<Error> causes;
  // An empty cause is dropped, so causes() stays empty and Unwrap gives success.
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(causes), 0}));
}

Error Error::WithErrno(std::string text, int errnum) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), {}, errnum}));
}

const std::string& Error::text() const { return rep_ ? rep_->text : kEmpty; }

const std::vector<Error>& Error::causes() const { return rep_ ? rep_->causes : kNoCauses; }

Error Error::Unwrap() const {
  if (!rep_ || rep_->causes.empty()) return Error();
  return rep_->causes.front();
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success. Past this line both sides have a Rep, so same() cannot match two
  // null pointers.
  if (!err || !target) return !err && !target;
  if (err.same(target)) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

int FindErrno(const Error& err) {
  if (!err) return 0;
  if (err.errnum() != 0) return err.errnum();
  for (const Error& c : err.causes()) {
    if (int n = FindErrno(c)) return n;
  }
  return 0;
}

bool IsErrno(const Error& err, int errnum) {
  if (!err) return false;
  if (err.errnum() == errnum) return true;
  for (const Error& c : err.causes()) {
    if (IsErrno(c, errnum)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), std::move(kept), 0}));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // This form of strerror_r returns the text's address, which need not be buf, so the result is
  // used and not buf.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  // Go's texts are the C library's with a lower-case first letter.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// With an op the outer error's own errnum() is 0 and the number sits on its cause, so test it with
// IsErrno or FindErrno.
Error ErrnoError(std::string_view op, int errnum) {
  std::string text = op.empty() ? ErrnoText(errnum) : std::string(op) + ": " + ErrnoText(errnum);
  if (op.empty()) return Error::WithErrno(std::move(text), errnum);
  // The wrapped errno error keeps "op: " separate from the errno's own text, as Go's
  // *os.SyscallError does.
  return Error::Wrap(std::move(text), Error::WithErrno(ErrnoText(errnum), errnum));
}

}  // namespace skiffgate::base

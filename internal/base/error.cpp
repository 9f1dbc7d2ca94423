/*
 * Builds errors as immutable nodes linked by shared pointers, so copies and wrappers share a chain
 * instead of duplicating it. Wrapping composes the full text at once, while Is follows the links
 * and compares node addresses.
 */
#include "internal/base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& inner) {
  if (!inner) return Error();
  std::string text(context);
  text += ": ";
  text += inner.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), inner.node_}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  // An empty cause only ends the chain; unlike Wrap, the result is still an error.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Join(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  // Only a's chain is linked, so Is finds a's sentinels in the result but not b's.
  return Error::WithCause(a.Text() + "\n" + b.Text(), a);
}

}  // namespace base

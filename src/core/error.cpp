/*
 * Builds and walks chains of immutable, shared nodes; copies of an Error point at the same node,
 * so its address serves as identity.
 */
#include "core/error.h"

namespace zevrin {

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::wrap(const std::string& context, const Error& cause) {
  // Wrapping a success still gives an error, with context alone as its text.
  if (cause.ok()) return make(context);
  return Error(std::make_shared<const Node>(Node{context + ": " + cause.text(), cause.node_}));
}

Error Error::withText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::is(const Error& target) const {
  // An empty target matches only a success; two errors with equal text stay different.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

Error Error::cause() const {
  return node_ ? Error(node_->cause) : Error();
}

}  // namespace zevrin

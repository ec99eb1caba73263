// What a user of the quick-access folders is promised about one part file, kept apart from the
// module: its committed folders (location -> bytes), and while a transaction is open the folders
// as the transaction sees them. Reads in "R" see the committed folders, reads in "RT" the
// transaction's; a transacted write or append changes the transaction's copy, a transacted
// delete takes a location and everything below it out of it; a save makes the transaction's
// folders the committed ones and ends the transaction, a discard ends it unsaved. The part's own
// storages (at the root only) are the part-file layer's, not folders. The metadata stream, whose
// bytes carry times, is left out by the caller.
#ifndef TESTKIT_QAF_MODEL_H
#define TESTKIT_QAF_MODEL_H

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace testkit {

class QafModel {
 public:
  using Tree = std::map<std::string, std::string>;

  explicit QafModel(Tree committed = {}) : committed_(std::move(committed)) {}

  const Tree& committed() const { return committed_; }
  // The folders as "RT" sees them.
  const Tree& seen() const { return view_ ? *view_ : committed_; }
  bool transacted() const { return view_.has_value(); }

  std::optional<std::string> read(const std::string& location, bool transacted) const {
    const Tree& t = transacted ? seen() : committed_;
    const auto it = t.find(location);
    if (it == t.end()) return std::nullopt;
    return it->second;
  }
  // A stream, or a storage holding one, at the location, as the transaction sees it.
  bool exists(const std::string& location) const {
    const Tree& t = seen();
    if (t.count(location) != 0) return true;
    const auto it = t.lower_bound(location + "/");
    return it != t.end() && it->first.compare(0, location.size() + 1, location + "/") == 0;
  }

  // A transacted open for writing ("WT", "NT") starts the transaction.
  void open_transaction() {
    if (!view_) view_ = committed_;
  }
  // What a "WT" folder starts with; "NT" starts empty.
  std::string start_of(const std::string& location) const {
    return read(location, true).value_or(std::string());
  }
  void write(const std::string& location, const std::string& bytes) {
    open_transaction();
    // A stream takes the place of whatever storage of that name the transaction saw.
    remove(location);
    (*view_)[location] = bytes;
  }
  void remove(const std::string& location) {
    open_transaction();
    Tree& t = *view_;
    t.erase(location);
    for (auto it = t.lower_bound(location + "/");
         it != t.end() && it->first.compare(0, location.size() + 1, location + "/") == 0;)
      it = t.erase(it);
  }
  // The transaction's folders become the part's.
  void save() {
    if (view_) committed_ = *view_;
    view_.reset();
  }
  void discard() { view_.reset(); }

 private:
  Tree committed_;
  std::optional<Tree> view_;
};

}  // namespace testkit

#endif

#pragma once

// A file of the configuration folder that holds what the owner set up (the host identity, the
// paired phones, the capability policy, the relay channel), and the one rule for such a file
// that cannot be used as it is: damaged (empty, cut short, not JSON, not of the expected form)
// or unreadable (another owner's, no permission). It is never taken as empty and never written
// over: every read and every change of it refuses with a StateFileError that names the file
// and tells the owner what to do, and the file stays exactly as it was.
//
//   const StateFile file(folder / "paired-devices.json", "with no paired phones");
//   auto contents = file.read();                       // absent when missing
//   if (contents) table = file.decode(*contents, decodeTable);

#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quillane {

class StateFileError : public std::runtime_error {
 public:
  enum class Kind { damaged, unreadable };

  StateFileError(Kind kind, std::filesystem::path path, const std::string& sentence)
      : std::runtime_error(sentence), kind_(kind), path_(std::move(path)) {}

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Kind kind_;
  std::filesystem::path path_;
};

class StateFile {
 public:
  // `startingAgain` says what moving the file aside leaves ("with no paired phones").
  StateFile(std::filesystem::path path, std::string startingAgain)
      : path_(std::move(path)), startingAgain_(std::move(startingAgain)) {}

  const std::filesystem::path& path() const { return path_; }

  // The whole file, or absent when it does not exist; any other read error is thrown as the
  // file's StateFileError (unreadable).
  std::optional<std::string> read() const;

  // What `reader` gives (a read or a look at the file, throwing std::system_error on failure),
  // its failure thrown as the file's StateFileError (unreadable).
  template <class Reader>
  auto readWith(Reader&& reader) const -> decltype(reader()) {
    try {
      return reader();
    } catch (const std::system_error& error) {
      throw unreadable(error);
    }
  }

  // `decode(contents)`; an empty text, and any error the decoding throws, is thrown as the
  // file's StateFileError (damaged).
  template <class Decode>
  auto decode(std::string_view contents, Decode&& decode) const -> decltype(decode(contents)) {
    if (contents.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      throw damaged("it is empty");
    }
    try {
      return decode(contents);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      throw damaged(error.what());
    }
  }

  StateFileError damaged(std::string_view problem) const;
  StateFileError unreadable(const std::system_error& error) const;

 private:
  std::filesystem::path path_;
  std::string startingAgain_;
};

}  // namespace quillane

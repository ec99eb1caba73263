/*
 * Builds part-file images in memory and wraps or inspects them as compound files with outside
 * tools. An image starts as a zeroed 540-byte header, to which one of two layout routines appends;
 * both work out the positions in a first pass and write in a second, because the directory is
 * written before bytes it points to. Raw patches go on last, so they can overwrite whatever the
 * layout wrote. The compound half spawns gsf to write a file and Python to list one, and turns a
 * failed run into std::runtime_error.
 */
#include "testkit/partfile/partfile.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testkit::partfile {

namespace {

// Gathers the image in out, either by appending (put16, put32, bytes) or by overlaying at a fixed
// offset (at16, at_bytes). The byte order is fixed at construction; put32_be ignores it for the
// fields that are big-endian in either kind of file.
class Writer {
 public:
  explicit Writer(Order order) : big_(order == Order::big) {}

  std::string out;

  void put16(uint16_t v) { put(v, 2, big_); }
  void put32(uint32_t v) { put(v, 4, big_); }
  void put32_be(uint32_t v) { put(v, 4, true); }
  void bytes(const std::string& s) { out += s; }
  void at16(size_t offset, uint16_t v) { at(offset, v, 2, big_); }
  // Writing past the end fills the gap with NULs: "zz" at 576 on a 575-byte image gives 578 bytes,
  // with a zero at 575.
  void at_bytes(size_t offset, const std::string& s) {
    if (out.size() < offset + s.size()) out.resize(offset + s.size(), '\0');
    out.replace(offset, s.size(), s);
  }

 private:
  void put(uint32_t v, int width, bool big) {
    for (int i = 0; i < width; ++i) {
      // The shift picks which byte goes out next: for 0x0227 in two bytes, big-endian shifts by 8
      // then 0 and gives 02 27, little-endian by 0 then 8 and gives 27 02.
      const int shift = big ? 8 * (width - 1 - i) : 8 * i;
      out += static_cast<char>((v >> shift) & 0xFF);
    }
  }
  void at(size_t offset, uint32_t v, int width, bool big) {
    // A second Writer encodes the value by appending, so that the byte order is worked out in put
    // alone and the result is overlaid as plain bytes.
    Writer w(big ? Order::big : Order::little);
    w.put(v, width, big);
    at_bytes(offset, w.out);
  }
  bool big_;
};

std::string compress(const std::string& data, int level) {
  // size goes in as the room available, zlib's upper bound for this input, and comes back as the
  // length used, so the buffer is cut to it afterwards.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                           reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  if (rc != Z_OK) throw std::runtime_error("compress2 failed: " + std::to_string(rc));
  out.resize(size);
  return out;
}

// Never returns an empty string: the length-prefixed form has at least its 4-byte word and the
// kernel form its 8-byte prefix. build_table relies on this to tell placed partitions from
// unplaced ones.
std::string partition_bytes(const Partition& p, Order order) {
  Writer w(order);
  if (!p.kernel) {
    // An override changes the word and not the body: "abc" with length -1 is written as FF FF FF
    // FF 61 62 63.
    w.put32_be(static_cast<uint32_t>(p.length.value_or(static_cast<int32_t>(p.body.size()))));
    w.bytes(p.body);
    return w.out;
  }
  // The presence of a level decides, not its value, so level 0 also gives a zlib stream, bit 31
  // and a trailer.
  const std::string stored = p.level ? compress(p.data, *p.level) : p.data;
  // Masked to 31 bits so that h cannot disturb the compression bit: a one-byte header text with a
  // level gives 0x80000001.
  const uint32_t h = p.h.value_or(static_cast<uint32_t>(p.header_text.size())) & 0x7FFFFFFFu;
  w.put32(p.word0.value_or(h | (p.level ? 0x80000000u : 0u)));
  w.put32(p.d.value_or(static_cast<uint32_t>(stored.size())));
  w.bytes(p.header_text);
  w.bytes(stored);
  if (p.level) {
    // Only bytes 4-7 carry a value; the rest are left at zero.
    w.put32_be(0);
    // Counts the data before compression, whereas d above counts the bytes stored.
    w.put32_be(p.trailer_length.value_or(static_cast<uint32_t>(p.data.size())));
    w.put32_be(0);
  }
  return w.out;
}

// The header without the first-directory words, which depend on the layout.
void put_header(const PartFile& f, Writer& w) {
  // Drops whatever the writer held and fixes the size at 540, so this must run before anything is
  // appended; the layout routines count their positions from there.
  w.out.assign(540, '\0');
  const bool old = f.old_form;
  w.at16(0, static_cast<uint16_t>(f.word_count));
  std::string magic = f.magic;
  magic.resize(6, '\0');
  w.at_bytes(2, magic);
  w.at16(8, static_cast<uint16_t>(f.release));
  w.at16(20, static_cast<uint16_t>(f.hints));
  w.at16(28, static_cast<uint16_t>(f.machine.value_or(f.order == Order::big ? 65 : 79)));
  w.at16(30, static_cast<uint16_t>(f.status));
  // The default length is taken from the whole text, before the cut to 132 bytes below, and an
  // override leaves the text alone.
  w.at16(32, static_cast<uint16_t>(
                 f.description_length.value_or(static_cast<int16_t>(f.description.size()))));
  w.at_bytes(34, f.description.substr(0, 132));
  w.at16(166, static_cast<uint16_t>(
                  f.customer_length.value_or(static_cast<int16_t>(f.customer_area.size()))));
  w.at_bytes(168, f.customer_area.substr(0, 132));
  w.at16(300, static_cast<uint16_t>(f.save_day));
  w.at16(302, static_cast<uint16_t>(f.save_time));
  // A uid of 104 bytes or more fills the field up to offset 408, where the units word begins, and
  // so leaves no NUL after it.
  w.at_bytes(304, f.uid.substr(0, 104));
  w.at16(408, static_cast<uint16_t>(f.units.value_or(old ? 0 : 1)));
  w.at16(410, static_cast<uint16_t>(f.codeset));
  w.at_bytes(412, std::string(f.extra_words.begin(), f.extra_words.end()));
  w.at16(426, static_cast<uint16_t>(f.flags));
}

// The high word comes first in both byte orders; only the bytes within a word follow the order.
// Position 551 (0x227) is 00 00 27 02 in a little-endian file, where put32 would give 27 02 00 00.
void put_first_directory(Writer& w, uint32_t position) {
  w.at16(16, static_cast<uint16_t>(position >> 16));
  w.at16(18, static_cast<uint16_t>(position & 0xFFFF));
}

// Offsets follow the placement order while table entries follow the partition order. The first
// loop fixes where the bytes will land, then the entries are written, then the bytes in that same
// placement order; the two walks over order must agree or the offsets are wrong.
void build_table(const PartFile& f, Writer& w, Layout& lay) {
  const size_t n = f.partitions.size();
  std::vector<size_t> order = f.placement;
  if (order.empty())
    for (size_t i = 0; i < n; ++i) order.push_back(i);
  if (order.size() != n) throw std::runtime_error("placement must name every partition once");

  put_first_directory(w, f.first_directory.value_or(0));
  const size_t entries = n + f.extra_entries.size();
  // 552 is the 540-byte header plus three 32-bit words, and an entry takes 16 bytes: one entry
  // ends the table at 568, two at 584.
  lay.table_end = static_cast<uint32_t>(552 + 16 * entries);
  lay.offsets.assign(n, 0);
  lay.blocks.assign(n, 0);
  std::vector<std::string> parts(n);
  uint32_t at = lay.table_end;
  for (size_t i : order) {
    // A non-empty string marks a partition already placed. Together with the size check above,
    // this makes order a permutation.
    if (i >= n || !parts[i].empty()) throw std::runtime_error("placement names a partition twice");
    parts[i] = partition_bytes(f.partitions[i], f.order);
    lay.offsets[i] = at;
    at += static_cast<uint32_t>(parts[i].size());
  }

  w.put32(static_cast<uint32_t>(f.index_format));
  w.put32(static_cast<uint32_t>(f.n_partitions.value_or(static_cast<int32_t>(entries))));
  w.put32(static_cast<uint32_t>(f.table_reserved));
  for (size_t i = 0; i < n; ++i) {
    const Partition& p = f.partitions[i];
    w.put32(static_cast<uint32_t>(p.id));
    w.put32(static_cast<uint32_t>(p.type));
    // An override changes only what the entry says; the bytes stay put, and the Layout keeps their
    // real position.
    w.put32(static_cast<uint32_t>(p.entry_offset.value_or(static_cast<int32_t>(lay.offsets[i]))));
    w.put32(static_cast<uint32_t>(p.reserved));
  }
  // Extra entries have no bytes of their own, but they lengthen the table and so push the
  // partitions back by 16 bytes apiece.
  for (const auto& e : f.extra_entries)
    for (int32_t word : e) w.put32(static_cast<uint32_t>(word));
  for (size_t i : order) w.bytes(parts[i]);
}

// Counts the words really written plus the count word, not a block_count override, so positions
// stay right when the count is made to lie. Five words and no extras take 12 bytes.
size_t block_size(const Partition& p) {
  return 2 + 2 * (static_cast<size_t>(p.block_words) + p.block_extra.size());
}

// The first partition follows the units block directly; later ones have a directory block in
// front, which holds the position of the next block. That position lies further on in the file, so
// the first loop places everything before the second writes.
void build_old(const PartFile& f, Writer& w, Layout& lay) {
  const size_t n = f.partitions.size();
  if (!f.placement.empty()) throw std::runtime_error("the old form is laid out in chain order");
  // block_words bounds the index into the five-word array below, so values outside 0..5 are
  // refused before any position is computed.
  for (const Partition& p : f.partitions)
    if (p.block_words < 0 || p.block_words > 5) throw std::runtime_error("block_words is 0..5");

  std::vector<std::string> parts(n);
  lay.offsets.assign(n, 0);
  lay.blocks.assign(n, 0);
  uint32_t at = static_cast<uint32_t>(540 + 2 + 2 * f.units_block.size());
  lay.table_end = at;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      lay.blocks[i] = at;
      at += static_cast<uint32_t>(block_size(f.partitions[i]));
    }
    parts[i] = partition_bytes(f.partitions[i], f.order);
    lay.offsets[i] = at;
    at += static_cast<uint32_t>(parts[i].size());
  }

  put_first_directory(w, f.first_directory.value_or(n > 1 ? lay.blocks[1] : 0));
  w.put16(static_cast<uint16_t>(
      f.units_block_count.value_or(static_cast<int16_t>(f.units_block.size()))));
  for (int16_t word : f.units_block) w.put16(static_cast<uint16_t>(word));
  for (size_t i = 0; i < n; ++i) {
    const Partition& p = f.partitions[i];
    if (i > 0) {
      // Zero ends the chain. A next_block replaces this default but may not name partition 0,
      // which has no block; next_position then wins over both.
      uint32_t next = i + 1 < n ? lay.blocks[i + 1] : 0;
      if (p.next_block) {
        if (*p.next_block == 0 || *p.next_block >= n)
          throw std::runtime_error("next_block must name a partition with a block");
        next = lay.blocks[*p.next_block];
      }
      next = p.next_position.value_or(next);
      // All five words are prepared, but block_words may cut the tail: with 2, the low half of the
      // next position is not written.
      const int16_t words[5] = {static_cast<int16_t>(p.type), static_cast<int16_t>(next >> 16),
                                static_cast<int16_t>(next & 0xFFFF), p.w3, p.w4};
      const size_t written = static_cast<size_t>(p.block_words) + p.block_extra.size();
      w.put16(static_cast<uint16_t>(p.block_count.value_or(static_cast<int16_t>(written))));
      for (int k = 0; k < p.block_words; ++k) w.put16(static_cast<uint16_t>(words[k]));
      for (int16_t word : p.block_extra) w.put16(static_cast<uint16_t>(word));
    }
    w.bytes(parts[i]);
  }
}

}  // namespace

std::string filler_text(size_t n, unsigned seed) {
  std::string s;
  s.reserve(n);
  // Unsigned arithmetic wraps, so the same n and seed give the same text on each run.
  unsigned x = seed * 2654435761u + 12345u;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    // Taken from the upper bits, since the low bits of such a generator repeat after short
    // periods. Of the 40 remainders, 26 give letters, 10 digits and 4 a space.
    const unsigned r = (x >> 16) % 40;
    s += r < 26 ? static_cast<char>('a' + r) : r < 36 ? static_cast<char>('0' + r - 26) : ' ';
  }
  return s;
}

Partition kernel_partition(int32_t type, int32_t id, std::string header_text, std::string data,
                           std::optional<int> level) {
  Partition p;
  p.type = type;
  p.id = id;
  p.kernel = true;
  p.header_text = std::move(header_text);
  p.data = std::move(data);
  p.level = level;
  return p;
}

Partition prefixed_partition(int32_t type, int32_t id, std::string body) {
  Partition p;
  p.type = type;
  p.id = id;
  p.body = std::move(body);
  return p;
}

// The fixed part is 2 + 1 + 1 + 3 + 4 = 11 bytes; a total below that does not cut it.
std::string om_start(uint8_t format, uint8_t order, int32_t version, size_t total) {
  Writer w(order == 0 ? Order::big : Order::little);
  w.bytes("OM");
  w.out += static_cast<char>(format);
  w.out += static_cast<char>(order);
  w.bytes(std::string(3, '\0'));
  w.put32(static_cast<uint32_t>(version));
  if (w.out.size() < total) w.out.resize(total, 'x');
  return w.out;
}

// The header must come first, because it resets the buffer, and the patches last. Layout positions
// are those from before patching. The object is not changed, so a test may alter a field and build
// again.
std::string PartFile::build(Layout* layout) const {
  Writer w(order);
  put_header(*this, w);
  Layout lay;
  if (old_form)
    build_old(*this, w, lay);
  else
    build_table(*this, w, lay);
  for (const auto& [offset, raw] : patches) w.at_bytes(offset, raw);
  if (layout != nullptr) *layout = std::move(lay);
  // A member of a local is not moved implicitly on return; without std::move the image would be
  // copied.
  return std::move(w.out);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a write that fails only then still shows in
  // the stream's state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Lays the streams out as files in a temporary directory, then has gsf turn the top-level
// directories into storages. The directory is removed on success and on failure.
void write_compound_tree_gsf(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& streams) {
  const char* gsf = "/usr/bin/gsf";
  if (access(gsf, X_OK) != 0)
    throw std::runtime_error("/usr/bin/gsf is missing: install the Debian package libgsf-bin");
  // mkdtemp writes the chosen name over the X's, so this has to be a modifiable array.
  char tmpl[] = "/tmp/partfile_gsf.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(tmpl);
  std::vector<std::string> tops;
  try {
    for (const auto& [where, data] : streams) {
      const std::filesystem::path p = dir / where;
      std::filesystem::create_directories(p.parent_path());
      write_file(p.string(), data);
      // gsf is given top-level directories, so "images/a" and "images/b" must yield one argument,
      // "images".
      const std::string top = std::filesystem::path(where).begin()->string();
      if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    }
    // A path that does not exist is no error here.
    std::filesystem::remove(path);

    // gsf names each top-level storage after the last component of the path it is given.
    std::vector<std::string> args{"gsf", "createole", path};
    for (const std::string& top : tops) args.push_back((dir / top).string());
    std::vector<char*> argv;
    // argv points into the strings of args, which must therefore stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, gsf, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: there is a child to wait for only if the spawn worked, and status means
    // something only once waitpid has returned that child.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      throw std::runtime_error("gsf createole failed for " + path);
  } catch (...) {
    // The error_code overload keeps a failed clean-up from throwing in place of the exception
    // being passed on.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    throw;
  }
  std::filesystem::remove_all(dir);
}

void write_compound_gsf(const std::string& path, const std::string& bytes, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> streams{{name + "/" + name, bytes}};
  streams.insert(streams.end(), extra.begin(), extra.end());
  write_compound_tree_gsf(path, streams);
}

std::vector<std::string> ole_listings(const std::vector<std::string>& paths) {
  if (access("/usr/bin/python3", X_OK) != 0)
    throw std::runtime_error("/usr/bin/python3 is missing: install the Debian package python3");
  // A form feed opens each file's listing and is what the parent splits on. Exit code 3 goes with
  // the exact text "no module", which the parent compares against.
  static const char program[] =
      "import sys, hashlib\n"
      "try:\n"
      "    import olefile\n"
      "except ImportError:\n"
      "    sys.stdout.write('no module')\n"
      "    sys.exit(3)\n"
      "for path in sys.argv[1:]:\n"
      "    o = olefile.OleFileIO(path)\n"
      "    sys.stdout.write('\\f')\n"
      "    print('clsid', o.root.clsid)\n"
      "    for e in sorted(o.listdir(streams=True, storages=True)):\n"
      "        n = '/'.join(e)\n"
      "        if o.get_type(e) == olefile.STGTY_STORAGE:\n"
      "            print('S', n)\n"
      "        else:\n"
      "            d = o.openstream(e).read()\n"
      "            print('F', n, len(d), hashlib.md5(d).hexdigest())\n"
      "    o.close()\n";
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Standard error shares the pipe, so Python's traceback ends up in the text of the exception.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args{"/usr/bin/python3", "-c", program};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or read would never report the end. It also
  // reads to the end before waiting, since a child blocked on a full pipe would not exit.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid)
    throw std::runtime_error("cannot run /usr/bin/python3");
  // Checked before the exit status, as code 3 would otherwise be reported as an unreadable file.
  if (out == "no module")
    throw std::runtime_error(
        "python module olefile is missing: install the Debian package python3-olefile");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("olefile cannot read the files:\n" + out);
  std::vector<std::string> listings;
  for (size_t at = out.find('\f'); at != std::string::npos;) {
    const size_t next = out.find('\f', at + 1);
    // A listing runs to the next form feed, or to the end for the last one: "\fA\fB" gives "A" and
    // "B".
    listings.push_back(out.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  if (listings.size() != paths.size()) throw std::runtime_error("olefile said:\n" + out);
  return listings;
}

// front() is valid because ole_listings returns as many listings as paths or throws.
std::string ole_listing(const std::string& path) { return ole_listings({path}).front(); }

std::string read_hex(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string out, line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string token;
    while (words >> token) {
      size_t count = 1;
      const size_t star = token.find('*');
      if (star != std::string::npos) {
        const std::string n = token.substr(star + 1);
        // Digits are checked first because stoul would also accept a sign. A count of 0 passes and
        // adds no bytes.
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
          throw std::runtime_error("bad repeat in " + path + ": " + token);
        count = std::stoul(n);
        token.resize(star);
      }
      // The casts matter: isxdigit is undefined for negative char values.
      if (token.size() != 2 || !isxdigit(static_cast<unsigned char>(token[0])) ||
          !isxdigit(static_cast<unsigned char>(token[1])))
        throw std::runtime_error("bad hex byte in " + path + ": " + token);
      out.append(count, static_cast<char>(std::stoi(token, nullptr, 16)));
    }
  }
  return out;
}

}  // namespace testkit::partfile

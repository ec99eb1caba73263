// libzrxml.so over Xerces-C: the metadata document's call sequences, the serialised text (checked
// by xmllint), texts and code sets, failures, the refusal of outside content, and null arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>

#include "kelp/zrxml/zrxml.h"

// Each slot expands to one declaration with C linkage, and the slot argument is dropped here. The
// null-argument test further down expands the same list, so an entry point added to the header is
// declared and called there without an edit in this test.
#define ZRXML_TEST_DECLARE(slot, name, result, params) extern "C" result name params;
ZRXML_SLOTS(ZRXML_TEST_DECLARE)
#undef ZRXML_TEST_DECLARE
extern "C" void XERCES_set_allocator(XERCES_alloc_f alloc, XERCES_release_f release);

namespace {

// Several different refusals share this status: malformed text, too much entity expansion and too
// deep a tree. Tests that must tell them apart look at the error text as well.
constexpr int kNotWellFormed = 3340000;
constexpr int kNotSupported = 3340012;
constexpr int kExternalRefused = 3340066;   // ZRXML_xmlexception_Gen_CouldNotOpenExtEntity
constexpr int kCannotOpenSource = 3340093;  // ZRXML_xmlexception_Scan_CouldNotOpenSource
constexpr int kNoConverter = 3340115;       // ZRXML_xmlexception_Trans_CantCreateCvtrFor

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

// The library reads the session code set once, from the environment, at first use.
void use_locale(const char* name) { setenv("LC_ALL", name, 1); }

// Owns one handle from construction to the end of scope. Nodes and texts obtained through it must
// not be used after that, and the handle must not be ended by hand, or the check in the destructor
// fails.
struct Doc {
  void* h = nullptr;
  Doc() {
    // Starting at -1 makes the check for 0 prove that the library wrote the status.
    int status = -1;
    h = XERCES_DOM_init(&status, 0, 0);
    // A constructor cannot use the ASSERT macros, because they return from the function, so a
    // failed start is recorded and the test runs on.
    EXPECT_EQ(status, 0);
    EXPECT_NE(h, nullptr);
  }
  ~Doc() { EXPECT_EQ(XERCES_DOM_term(h), 0); }
  // The defaults are the metadata reader's arguments. The text goes in by pointer and length, so
  // an empty string is passed as length 0 rather than as a null pointer.
  int parse(const std::string& text, int validate = 0, int flags = 2) {
    return XERCES_DOM_parsebuf(h, text.data(), int(text.size()), validate, flags);
  }
  // Asked afresh on each use, because a parse or a new document replaces the one held by the
  // handle. After a failed parse this is null until one of the two succeeds.
  void* doc() { return XERCES_DOM_getDocument(h); }
  // With no document this hands null on, which the library answers with null, so it may be called
  // after a failed parse.
  void* root() { return XERCES_DOM_getDocumentElement(doc()); }
  // A missing error text becomes an empty string, so a comparison with "" catches both a null and
  // an empty text, and find can be called on the result directly.
  std::string error() {
    const char* e = XERCES_DOM_getErrorText(h);
    return e ? e : "";
  }
};

// Takes ownership of the buffer: copies it up to the first zero byte, then frees it. It suits
// buffers made by the default allocator and in a code set without embedded zeros. A null buffer
// gives "(null)", a text that no serialised document equals.
std::string take(char* buffer) {
  std::string s = buffer ? buffer : "(null)";
  std::free(buffer);
  return s;
}

// For texts that the library keeps: same marking of null as above, but nothing is freed. Building
// a std::string straight from null would be undefined.
std::string str(const char* s) { return s ? s : "(null)"; }

// The tree as text: element names with their attributes in order, text nodes quoted.
std::string shape(void* node) {
  // For example, <r a='1'><c>t</c></r> gives <r a=1><c>'t'</></>. The document node adds nothing
  // of its own, so a document whose single child is its root has the same shape as that root. A
  // null node gives #0, since its type is 0 and it has no first child.
  std::string out;
  switch (XERCES_DOM_getNodeType(node)) {
    case 1: {
      out += "<" + str(XERCES_DOM_getNodeName(node));
      for (int i = 0; i < XERCES_DOM_numAttributes(node); ++i) {
        void* a = XERCES_DOM_getAttributeIndex(node, i);
        out += " " + str(XERCES_DOM_getNodeName(a)) + "=" + str(XERCES_DOM_getNodeValue(a));
      }
      out += ">";
      break;
    }
    case 3:
      out += "'" + str(XERCES_DOM_getNodeValue(node)) + "'";
      break;
    case 9:
      break;
    // Other node types show up as their number, so an unexpected comment appears as #8 and breaks
    // the comparison instead of being passed over.
    default:
      out += "#" + std::to_string(XERCES_DOM_getNodeType(node));
  }
  // The recursion goes as deep as the tree, so this is meant for the small documents of these
  // tests, not for the deep ones of the nesting test.
  for (void* c = XERCES_DOM_getFirstChild(node); c; c = XERCES_DOM_getNextSibling(c))
    out += shape(c);
  // The closing mark separates children from siblings: b inside a is <a><b></></>, while b after a
  // is <a></><b></>.
  if (XERCES_DOM_getNodeType(node) == 1) out += "</>";
  return out;
}

std::string temp_dir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array, and the path is
  // copied into a string before the array goes away. The caller removes the directory.
  char tmpl[] = "/tmp/zrxml_test_XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "/tmp";
}

void write_file(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // parser or xmllint opens the file.
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a command, giving its standard output; exit status in *rc.
std::string run(const std::string& command, int* rc) {
  std::string out;
  // The command goes through the shell, and standard error is not captured unless the command
  // redirects it itself.
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and gives its wait status, from which the exit status must be
  // extracted. A command ended by a signal has none and yields -1, which no real exit status can
  // equal.
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A missing tool counts as a failure and not as a skip, but not a fatal one, so the caller goes on
// with its remaining checks.
bool have_xmllint() {
  if (access("/usr/bin/xmllint", X_OK) == 0) return true;
  ADD_FAILURE() << "xmllint is missing: install the Debian package libxml2-utils";
  return false;
}

// Builds one folder entry the way the metadata code does: element, location, one time element.
void* entry(Doc& d, const char* location, const char* tag, const char* time) {
  // The entry is returned unattached. It belongs to the document of d, and the caller decides
  // where it goes in the tree.
  void* e = XERCES_DOM_createElement(d.h, "folderProperties");
  EXPECT_EQ(XERCES_DOM_setAttribute(e, "location", location), 0);
  void* t = XERCES_DOM_createElement(d.h, tag);
  EXPECT_NE(XERCES_DOM_appendChild(t, XERCES_DOM_createTextNode(d.h, time)), nullptr);
  EXPECT_NE(XERCES_DOM_appendChild(e, t), nullptr);
  return e;
}

class ZrxmlLib : public ::testing::Test {
 protected:
  // Runs before the test body, and so before the body's first call into the library. As the code
  // set is read once per process, a process that has already used the library under another locale
  // keeps that one.
  void SetUp() override { use_locale("C.UTF-8"); }
};

// Takes one document through building, inserting, deleting, merging, writing and reading back. The
// order of the steps matters, as later checks depend on the tree left by earlier ones.
TEST_F(ZrxmlLib, MetadataDocumentIsBuiltChangedAndWrittenAsExpected) {
  Doc d;
  void* made = XERCES_DOM_createDocument(d.h, "folderContents");
  ASSERT_NE(made, nullptr);
  // The call returns the document node, not the root element, and the handle holds that document
  // from then on.
  EXPECT_EQ(made, d.doc());
  void* root = XERCES_DOM_getFirstChild(d.doc());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(XERCES_DOM_getNodeType(root), 1);
  EXPECT_STREQ(XERCES_DOM_getNodeName(root), "folderContents");
  EXPECT_EQ(XERCES_DOM_getNextSibling(root), nullptr);

  void* first = entry(d, "images/preview", "createTime", "2001-09-09T01:46:40");
  // Kept in a variable because this line end is removed later together with its entry.
  void* first_nl = XERCES_DOM_createTextNode(d.h, "\n");
  XERCES_DOM_appendChild(root, first_nl);
  XERCES_DOM_appendChild(root, first);
  void* second = entry(d, "cgm/sheet1", "modifyTime", "2009-02-13T23:31:30");
  XERCES_DOM_appendChild(root, XERCES_DOM_createTextNode(d.h, "\n"));
  XERCES_DOM_appendChild(root, second);
  // A new entry goes before the second, with its own line end.
  void* third = entry(d, "a/b", "createTime", "1970-01-01T00:00:00");
  void* third_nl = XERCES_DOM_createTextNode(d.h, "\n");
  // Before this the children are line end, first, line end, second. The new line end goes in front
  // of the one before second.
  EXPECT_EQ(XERCES_DOM_insertBefore(root, third_nl, XERCES_DOM_getPreviousSibling(second)),
            third_nl);
  // The node before second is still its old line end, so the new entry lands between the two line
  // ends. The children are now line end, first, line end, third, line end, second.
  EXPECT_EQ(XERCES_DOM_insertBefore(root, third, XERCES_DOM_getPreviousSibling(second)), third);
  // The first entry is deleted with its line end.
  EXPECT_EQ(XERCES_DOM_removeChild(root, first), first);
  // With first and its line end gone, what remains is line end, third, line end, second, which is
  // the order in the expected text.
  EXPECT_EQ(XERCES_DOM_removeChild(root, first_nl), first_nl);
  // Adjacent texts are merged by normalising.
  void* modify = XERCES_DOM_getFirstChild(second);
  // The time element now has two text children, which a reader of its first child would see as a
  // time without the Z.
  XERCES_DOM_appendChild(modify, XERCES_DOM_createTextNode(d.h, "Z"));
  EXPECT_EQ(XERCES_DOM_normalize(d.doc()), 0);
  EXPECT_STREQ(XERCES_DOM_getNodeValue(XERCES_DOM_getFirstChild(modify)), "2009-02-13T23:31:30Z");
  // No second text is left, so the two were joined and not merely copied together.
  EXPECT_EQ(XERCES_DOM_getNextSibling(XERCES_DOM_getFirstChild(modify)), nullptr);

  std::string text = take(XERCES_DOM_writeDomTreeToBuffer(d.doc()));
  const std::string expected =
      std::string(kDecl) +
      "<folderContents>\n"
      "<folderProperties location=\"a/b\"><createTime>1970-01-01T00:00:00</createTime>"
      "</folderProperties>\n"
      "<folderProperties location=\"cgm/sheet1\"><modifyTime>2009-02-13T23:31:30Z</modifyTime>"
      "</folderProperties></folderContents>";
  // A byte for byte comparison: there is no line end between the declaration and the root, and
  // none after the root, because the writer adds no layout.
  EXPECT_EQ(text, expected);

  // An independent reader agrees: well-formed, and the same canonical form as a document
  // written by hand in another surface form.
  if (have_xmllint()) {
    std::string dir = temp_dir();
    write_file(dir + "/out.xml", text);
    // Differs in quotes, declaration and the line ends outside the root, all of which canonical
    // form evens out. Line ends inside the root are content and still have to match.
    write_file(dir + "/want.xml",
               "<?xml version='1.0'?>\n<folderContents>\n<folderProperties location='a/b'>"
               "<createTime>1970-01-01T00:00:00</createTime></folderProperties>\n"
               "<folderProperties location='cgm/sheet1'><modifyTime>2009-02-13T23:31:30Z"
               "</modifyTime></folderProperties></folderContents>\n");
    int rc = -1;
    run("/usr/bin/xmllint --noout " + dir + "/out.xml 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    int rc1 = -1, rc2 = -1;
    std::string c1 = run("/usr/bin/xmllint --c14n " + dir + "/out.xml", &rc1);
    std::string c2 = run("/usr/bin/xmllint --c14n " + dir + "/want.xml", &rc2);
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    // Two empty outputs would compare equal and prove nothing.
    EXPECT_FALSE(c1.empty());
    EXPECT_EQ(c1, c2);
    std::system(("rm -rf " + dir).c_str());
  }

  // Read back with the metadata reader's arguments: the same tree, line ends included.
  Doc back;
  ASSERT_EQ(back.parse(text, 0, 2), 0);
  EXPECT_EQ(XERCES_DOM_normalize(back.doc()), 0);
  EXPECT_EQ(shape(back.doc()), shape(d.doc()));
  // Comparing the two trees with each other would miss a mistake common to both, so the shape is
  // also checked against a fixed text.
  EXPECT_EQ(shape(back.doc()),
            "<folderContents>'\n'<folderProperties location=a/b><createTime>'1970-01-01T00:00:00'"
            "</></>'\n'<folderProperties location=cgm/sheet1><modifyTime>'2009-02-13T23:31:30Z'"
            "</></></>");
}

TEST_F(ZrxmlLib, ParsingKeepsEveryTextNodeAndTheDocumentsOwnLayout) {
  Doc d;
  // The input starts with exactly the declaration that the writer produces, so input and output
  // can be compared whole.
  std::string text = kDecl;
  text +=
      "<folderContents>\n  <folderProperties location=\"x\">\n"
      "    <createTime>2001-09-09T01:46:40</createTime>\n"
      "  </folderProperties>\n</folderContents>";
  ASSERT_EQ(d.parse(text), 0);
  // The whitespace between the tags survives as text nodes of its own, even where a text holds
  // nothing but a line end and indentation.
  EXPECT_EQ(shape(d.doc()),
            "<folderContents>'\n  '<folderProperties location=x>'\n    '<createTime>"
            "'2001-09-09T01:46:40'</>'\n  '</>'\n'</>");
  // No layout is added or lost on the way out.
  EXPECT_EQ(take(XERCES_DOM_writeDomTreeToBuffer(d.doc())), text);
}

TEST_F(ZrxmlLib, AttributesMissingEmptyAndNonAscii) {
  Doc d;
  ASSERT_EQ(d.parse("<r a=\"\" b=\"v\"/>"), 0);
  void* r = d.root();
  // Null means that the attribute is absent, an empty string that it is present without content.
  // Callers have to keep the two apart.
  EXPECT_EQ(XERCES_DOM_getAttribute(r, "missing"), nullptr);
  EXPECT_STREQ(XERCES_DOM_getAttribute(r, "a"), "");
  EXPECT_STREQ(XERCES_DOM_getAttribute(r, "b"), "v");
  EXPECT_EQ(XERCES_DOM_hasAttribute(r, "a"), 1);
  EXPECT_EQ(XERCES_DOM_hasAttribute(r, "missing"), 0);

  // The literal is split because a hex escape takes in as many hex digits as follow, and the b and
  // e of the next word are hex digits. The sample has characters of two, three and four bytes in
  // UTF-8, the last lying outside the 16-bit range.
  const char* value =
      "\xc3\x9c"
      "bersicht/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\x81";  // Ü, 日本, 📁
  ASSERT_EQ(XERCES_DOM_setAttribute(r, "location", value), 0);
  std::string text = take(XERCES_DOM_writeDomTreeToBuffer(d.doc()));
  EXPECT_NE(text.find(std::string("location=\"") + value + "\""), std::string::npos) << text;
  // A second handle reads the text, so the value has to survive in the serialised form and not
  // just in the first tree.
  Doc back;
  ASSERT_EQ(back.parse(text), 0);
  EXPECT_STREQ(XERCES_DOM_getAttribute(back.root(), "location"), value);
  EXPECT_EQ(XERCES_DOM_removeAttribute(r, "location"), 0);
  EXPECT_EQ(XERCES_DOM_getAttribute(r, "location"), nullptr);
}

TEST(ZrxmlLibCodeSet, AsciiSessionTakesUtf8OnlyThroughTheUtf8EntryPoints) {
  // Has to come before the first library call of the process. Once a test with a UTF-8 session has
  // used the library in the same process, this setting comes too late.
  use_locale("C");
  Doc d;
  ASSERT_NE(XERCES_DOM_createDocument(d.h, "r"), nullptr);
  const char* e_acute = "caf\xc3\xa9";
  EXPECT_EQ(XERCES_DOM_createTextNode(d.h, e_acute), nullptr);
  EXPECT_NE(d.error(), "");
  EXPECT_EQ(XERCES_DOM_setAttribute(d.root(), "n", e_acute), 3340021);

  // The node really holds the accented letter, as the serialised text below shows. What fails is
  // turning it back into the session code set.
  void* t = XERCES_DOM_createTextNodeUTF8(d.h, e_acute);
  ASSERT_NE(t, nullptr);
  XERCES_DOM_appendChild(d.root(), t);
  EXPECT_EQ(XERCES_DOM_setAttributeUTF8(d.root(), "n", e_acute), 0);
  // The text cannot be shown in ASCII, so it is not given at all rather than given wrongly.
  EXPECT_EQ(XERCES_DOM_getNodeValue(t), nullptr);
  EXPECT_STREQ(XERCES_DOM_getNodeValue(XERCES_DOM_createTextNode(d.h, "plain")), "plain");
  // The serialised form is UTF-8 whatever the session code set.
  EXPECT_EQ(take(XERCES_DOM_writeDomTreeToBuffer(d.doc())),
            std::string(kDecl) + "<r n=\"caf\xc3\xa9\">caf\xc3\xa9</r>");
  // Invalid UTF-8 is refused.
  EXPECT_EQ(XERCES_DOM_createTextNodeUTF8(d.h, "\xc3("), nullptr);
  // These three bytes follow the pattern of a three-byte character but work out to D800, which
  // UTF-8 does not allow.
  EXPECT_EQ(XERCES_DOM_createTextNodeUTF8(d.h, "\xed\xa0\x80"), nullptr);  // a surrogate
  // Two bytes that work out to 2F, the slash, which must be written as a single byte.
  EXPECT_EQ(XERCES_DOM_createTextNodeUTF8(d.h, "\xc0\xaf"), nullptr);      // overlong
}

TEST_F(ZrxmlLib, DumpEntryPointsAndNodeTypes) {
  Doc d;
  ASSERT_EQ(d.parse("<r a=\"1\" b=\"2\"><c/>t<!--n--><?pi data?><![CDATA[x<y]]></r>", 0, 0), 0);
  void* r = d.root();
  EXPECT_STREQ(XERCES_DOM_getTagName(r), "r");
  EXPECT_EQ(XERCES_DOM_numAttributes(r), 2);
  EXPECT_EQ(XERCES_DOM_getNodeMapLength(XERCES_DOM_getAttributes(r)), 2);
  void* a0 = XERCES_DOM_getAttributeIndex(r, 0);
  void* a1 = XERCES_DOM_getAttributeIndex(r, 1);
  EXPECT_STREQ(XERCES_DOM_getNodeName(a0), "a");
  EXPECT_STREQ(XERCES_DOM_getNodeValue(a0), "1");
  EXPECT_STREQ(XERCES_DOM_getAttrName(a1), "b");
  EXPECT_STREQ(XERCES_DOM_getAttrValue(a1), "2");
  EXPECT_EQ(XERCES_DOM_getNodeType(a0), 2);
  // Two attributes mean indexes 0 and 1. An index past the end or below zero gives null.
  EXPECT_EQ(XERCES_DOM_getAttributeIndex(r, 2), nullptr);
  EXPECT_EQ(XERCES_DOM_getAttributeIndex(r, -1), nullptr);
  EXPECT_EQ(XERCES_DOM_getNodeType(d.doc()), 9);

  struct Child {
    int type;
    const char* name;
    const char* value;
  };
  // Listed in document order. An element has no node value, hence the null, and str turns a null
  // on either side into the same text for the comparison.
  const Child want[] = {{1, "c", nullptr},
                        {3, "#text", "t"},
                        {8, "#comment", "n"},
                        {7, "pi", "data"},
                        {4, "#cdata-section", "x<y"}};
  void* c = XERCES_DOM_getFirstChild(r);
  for (const Child& w : want) {
    // Fatal, so that a list of children that ends early stops the test here instead of continuing
    // with null nodes.
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(XERCES_DOM_getNodeType(c), w.type) << w.name;
    EXPECT_STREQ(XERCES_DOM_getNodeName(c), w.name);
    EXPECT_EQ(str(XERCES_DOM_getNodeValue(c)), str(w.value)) << w.name;
    c = XERCES_DOM_getNextSibling(c);
  }
  // Null after the last expected child shows that there are no further ones.
  EXPECT_EQ(c, nullptr);
  // Element-only entry points on a text node fail quietly.
  void* text = XERCES_DOM_getNextSibling(XERCES_DOM_getFirstChild(r));
  EXPECT_EQ(XERCES_DOM_getTagName(text), nullptr);
  EXPECT_EQ(XERCES_DOM_numAttributes(text), 0);
  EXPECT_EQ(XERCES_DOM_setAttribute(text, "a", "b"), 3340002);
}

TEST_F(ZrxmlLib, MalformedBufferGivesAStatusAndLeavesTheHandleUsable) {
  // In order: nothing at all, an unclosed element, a wrong end tag, a repeated attribute, no
  // markup, bytes that are not UTF-8, an undeclared entity and a second root.
  const std::string cases[] = {"",
                               "<r>",
                               "<r></s>",
                               "<r a='1' a='2'/>",
                               "not xml",
                               std::string("<r>\xff\xfe</r>"),
                               "<r>&undeclared;</r>",
                               "<r/><r/>"};
  for (const std::string& text : cases) {
    Doc d;
    // Gives the handle a document first, so the null document after the failed parse shows that
    // the old one is not left in place.
    ASSERT_EQ(d.parse("<ok/>"), 0);
    EXPECT_EQ(d.parse(text), kNotWellFormed) << text;
    EXPECT_NE(d.error(), "") << text;
    EXPECT_EQ(d.doc(), nullptr) << text;
    EXPECT_EQ(XERCES_DOM_writeDomTreeToBuffer(d.doc()), nullptr);
    // The handle recovers in both ways, through a new empty document and through another parse.
    ASSERT_NE(XERCES_DOM_createDocument(d.h, "folderContents"), nullptr) << text;
    EXPECT_EQ(d.parse("<again/>"), 0) << text;
    EXPECT_STREQ(XERCES_DOM_getNodeName(d.root()), "again");
  }
}

TEST_F(ZrxmlLib, ParserExceptionsKeepTheirOwnCodes) {
  Doc d;
  EXPECT_EQ(XERCES_DOM_parse(d.h, "/nonexistent/zrxml/none.xml", 0, 2), kCannotOpenSource);
  // The error text names the file that could not be opened, which the status alone cannot tell.
  EXPECT_NE(d.error().find("none.xml"), std::string::npos) << d.error();
  EXPECT_EQ(d.parse("<?xml version='1.0' encoding='no-such-code-set'?><r/>"), kNoConverter);
  // A parser code with no row of its own is reported as 3340000 with the parser's text.
  EXPECT_EQ(d.parse("<r>\xc3(</r>"), kNotWellFormed);
  EXPECT_NE(d.error().find("invalid byte"), std::string::npos) << d.error();

  std::string dir = temp_dir();
  write_file(dir + "/doc.xml", "<r>file</r>");
  EXPECT_EQ(XERCES_DOM_parse(d.h, (dir + "/doc.xml").c_str(), 0, 2), 0);
  EXPECT_EQ(shape(d.doc()), "<r>'file'</>");
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(ZrxmlLib, DomExceptionsGiveTheirStatus) {
  Doc d;
  ASSERT_EQ(d.parse("<r><c>abc</c></r>"), 0);
  void* r = d.root();
  void* c = XERCES_DOM_getFirstChild(r);
  void* text = XERCES_DOM_getFirstChild(c);
  struct Case {
    const char* what;
    int got;
    int want;
  };
  // The calls run while the array is filled, in this order, before the loop looks at any result.
  // The text "abc" has three characters, so offset 3 is its end and 4 lies past it. The element r
  // has no namespace and so cannot take a prefix.
  const Case cases[] = {
      {"bad name", XERCES_DOM_setAttribute(r, "1bad", "v"), 3340008},
      {"offset past the end", XERCES_DOM_deleteCharData(text, 4, 1), 3340004},
      {"negative offset", XERCES_DOM_insertCharData(text, -1, "x"), 3340004},
      {"bad prefix", XERCES_DOM_setPrefix(r, "p"), 3340017},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  EXPECT_NE(d.error(), "");
  // Tree changes that the DOM refuses give null.
  EXPECT_EQ(XERCES_DOM_appendChild(c, r), nullptr);     // an ancestor under its child
  EXPECT_EQ(XERCES_DOM_removeChild(r, text), nullptr);  // not a child of r
  Doc other;
  ASSERT_EQ(other.parse("<o/>"), 0);
  EXPECT_EQ(XERCES_DOM_appendChild(r, other.root()), nullptr);  // another document's node
  // The refused calls changed nothing: the tree is as it was parsed.
  EXPECT_EQ(shape(d.doc()), "<r><c>'abc'</></>");
}

TEST_F(ZrxmlLib, OutsideContentIsNeverRead) {
  std::string dir = temp_dir();
  // A text found nowhere else in the test documents, so its presence in an error or in the output
  // would show that an outside file was read.
  const std::string marker = "MARKER-4f1c9e";
  write_file(dir + "/secret.txt", marker);
  write_file(dir + "/ext.dtd", "<!ENTITY e \"" + marker + "\"><!ELEMENT r ANY>");
  const std::string file = dir + "/secret.txt";
  const std::string dtd = dir + "/ext.dtd";

  struct Case {
    std::string text;
    int validate;
    int want;
  };
  // An external general entity is tried by plain path, by file URL and over HTTP, then an external
  // parameter entity, then an external DTD with validation on. The HTTP address is on the local
  // machine, so the test needs no network.
  const Case cases[] = {
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"" + file + "\">]><r>&e;</r>", 0, kExternalRefused},
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + file + "\">]><r>&e;</r>", 0, kExternalRefused},
      {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]><r>&e;</r>", 0, kExternalRefused},
      {"<!DOCTYPE r SYSTEM \"" + dtd + "\"><r/>", 1, kExternalRefused},
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><r>&e;</r>", 0, kExternalRefused},
      // Without validation the external DTD is not even asked for.
      {"<!DOCTYPE r SYSTEM \"" + dtd + "\"><r>x</r>", 0, 0},
  };
  for (const Case& k : cases) {
    Doc d;
    EXPECT_EQ(d.parse(k.text, k.validate), k.want) << k.text;
    EXPECT_EQ(d.error().find(marker), std::string::npos);
    // After a refused parse the document is null and take gives "(null)", so the same search for
    // the marker serves refused and accepted cases.
    std::string out = take(XERCES_DOM_writeDomTreeToBuffer(d.doc()));
    EXPECT_EQ(out.find(marker), std::string::npos) << out;
    if (k.want == 0) {
      EXPECT_EQ(shape(d.root()), "<r>'x'</>");
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(ZrxmlLib, EntityExpansionIsBounded) {
  // Ten levels of ten references each would expand to 10^10 characters.
  std::string bomb = "<!DOCTYPE r [<!ENTITY a0 \"aaaaaaaaaa\">";
  // Entity a0 holds ten characters, a1 holds ten references to a0 and so stands for 100, and a9
  // for 10^10. References inside an entity value are not expanded at the declaration, so the
  // document itself stays small until a9 is used.
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&a" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><r>&a9;</r>";
  Doc d;
  EXPECT_EQ(d.parse(bomb), kNotWellFormed);
  // The status is the same as for malformed text, so the error text has to show that the limit was
  // what stopped the parse.
  EXPECT_NE(d.error().find("entity expansions"), std::string::npos) << d.error();
  EXPECT_EQ(d.doc(), nullptr);

  // Ordinary use stays well within the limit: a few nested entities, many character references.
  ASSERT_EQ(d.parse("<!DOCTYPE r [<!ENTITY x \"ab\"><!ENTITY y \"&x;&x;\">]><r>&y;&y;</r>"), 0);
  // Entity x is ab, y is abab, and two uses of y give eight characters, joined into one text node.
  EXPECT_EQ(shape(d.root()), "<r>'abababab'</>");
  std::string many = "<r>";
  // Each round adds two references that give one character each, an ampersand and an A, so 3000
  // rounds make the 6000 characters checked below.
  for (int i = 0; i < 3000; ++i) many += "&amp;&#65;";
  many += "</r>";
  ASSERT_EQ(d.parse(many), 0);
  EXPECT_EQ(std::strlen(XERCES_DOM_getNodeValue(XERCES_DOM_getFirstChild(d.root()))), 6000u);
}

// Few references to one large entity stay under the count of expansions but not under the cap
// on what they add up to, in text or in attribute values.
TEST_F(ZrxmlLib, EntityExpansionIsBoundedInSize) {
  // The entity holds 102,400 characters, so 400 references would add up to 40,960,000, 50 to
  // 5,120,000 and 30 to 3,072,000. The references stand either in the content of r or in its
  // attribute.
  const auto document = [](int references, bool in_attribute) {
    std::string text = "<!DOCTYPE r [<!ENTITY big \"" + std::string(100 * 1024, 'x') + "\">]>";
    std::string refs;
    for (int i = 0; i < references; ++i) refs += "&big;";
    return text + (in_attribute ? "<r a=\"" + refs + "\"/>" : "<r>" + refs + "</r>");
  };
  Doc d;
  for (const bool in_attribute : {false, true}) {
    // Names the variant in the failure message, since both run through the same lines.
    SCOPED_TRACE(in_attribute ? "attribute" : "text");
    EXPECT_EQ(d.parse(document(in_attribute ? 50 : 400, in_attribute)), kNotWellFormed);
    EXPECT_NE(d.error().find("entity expansion"), std::string::npos) << d.error();
    EXPECT_EQ(d.doc(), nullptr);
  }
  // Megabytes of expanded text are still taken.
  EXPECT_EQ(d.parse(document(30, false)), 0) << d.error();
}

// Two levels give <a><a></a></a>. Built with loops, so even 200,000 levels use no stack on the
// test's side.
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<a>";
  for (int i = 0; i < levels; ++i) text += "</a>";
  return text;
}

TEST_F(ZrxmlLib, NestingDepthIsBounded) {
  Doc d;
  // The document node's child is one level down: 1000 nested elements are the deepest tree.
  ASSERT_EQ(d.parse(nested(1000)), 0);
  // The writer has to take the deepest tree that the parser lets through, or a document could be
  // read but not saved.
  EXPECT_NE(take(XERCES_DOM_writeDomTreeToBuffer(d.doc())), "(null)");
  EXPECT_EQ(d.parse(nested(1001)), kNotWellFormed);
  EXPECT_NE(d.error().find("1000 levels"), std::string::npos) << d.error();
  EXPECT_EQ(d.doc(), nullptr);
  EXPECT_EQ(d.parse(nested(5000)), kNotWellFormed);
  // Refused as the scan meets it: neither the parse nor the release of what it built goes
  // down 200 000 levels (that took the stack and quadratic time).
  EXPECT_EQ(d.parse(nested(200000)), kNotWellFormed);
  EXPECT_NE(d.error().find("1000 levels"), std::string::npos) << d.error();
  EXPECT_EQ(d.doc(), nullptr);
  ASSERT_EQ(d.parse("<r><a/></r>"), 0) << "the handle is still usable";

  // A tree grown too deep through the entry points is not written, copied or normalised.
  ASSERT_NE(XERCES_DOM_createDocument(d.h, "a"), nullptr);
  void* leaf = d.root();
  // The root is the first level and the loop adds 999 more, making 1000. appendChild returns the
  // node it added, so leaf moves down by one level in each round.
  for (int i = 1; i < 1000; ++i)
    leaf = XERCES_DOM_appendChild(leaf, XERCES_DOM_createElement(d.h, "a"));
  EXPECT_NE(take(XERCES_DOM_writeDomTreeToBuffer(d.doc())), "(null)");
  void* below = XERCES_DOM_appendChild(leaf, XERCES_DOM_createElement(d.h, "a"));
  // The tree has 1001 levels of elements now, one more than a parse would accept.
  EXPECT_EQ(XERCES_DOM_writeDomTreeToBuffer(d.doc()), nullptr);
  EXPECT_EQ(XERCES_DOM_normalize(d.doc()), kNotWellFormed);
  // Depth is counted from the node that is passed in. From the root there are 1000 levels below,
  // which is still allowed, while from the document there are 1001.
  EXPECT_NE(XERCES_DOM_cloneNode(d.root(), 1), nullptr);
  XERCES_DOM_appendChild(below, XERCES_DOM_createElement(d.h, "a"));
  // With one more element there are 1001 levels below the root too, so the deep copy is refused.
  // The shallow copy does not go down and still works.
  EXPECT_EQ(XERCES_DOM_cloneNode(d.root(), 1), nullptr);
  EXPECT_NE(XERCES_DOM_cloneNode(d.root(), 0), nullptr);
  // The depth limit comes before the comparison, so even a node compared with itself is reported
  // as not equal.
  EXPECT_EQ(XERCES_DOM_isEqualNode(d.root(), d.root()), 0);
  // Its lower part is still fine to write.
  EXPECT_EQ(take(XERCES_DOM_writeDomTreeToBuffer(leaf)), "<a><a><a/></a></a>");
}

// A host may end with documents open: the exit handlers and the library's release of what it
// holds must not run into each other.
TEST(ZrxmlLibExit, ExitWithADocumentOpenIsClean) {
  // The block runs in a child process. A failed parse leaves through _exit with 3, which skips the
  // exit handlers and cannot be mistaken for success, while std::exit runs them with the handle
  // still open.
  EXPECT_EXIT(
      {
        int status = -1;
        void* h = XERCES_DOM_init(&status, 0, 0);
        const std::string text = "<r><a>text</a></r>";
        if (XERCES_DOM_parsebuf(h, text.data(), int(text.size()), 0, 2) != 0) _exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Calls f with value-initialised arguments (null pointers, zeros).
template <class R, class... A>
R call_with_nulls(R (*f)(A...)) {
  // The argument types are deduced from the function pointer, so this one template fits the
  // differing signatures in the slot list.
  return f(A{}...);
}

TEST_F(ZrxmlLib, EveryEntryPointSurvivesNullArguments) {
  // Counts the expanded slots, so a slot list and a slot count that have drifted apart are
  // noticed.
  int calls = 0;
// An entry point that returns a pointer must give null. For the others the result is ignored and
// returning at all is the test, as a status, a count and a type differ in what they give for
// nothing.
#define ZRXML_TEST_NULL_CALL(slot, name, result, params)   \
  {                                                        \
    ++calls;                                               \
    if constexpr (std::is_pointer_v<result>) {             \
      EXPECT_EQ(call_with_nulls(&name), nullptr) << #name; \
    } else {                                               \
      (void)call_with_nulls(&name);                        \
    }                                                      \
  }
  ZRXML_SLOTS(ZRXML_TEST_NULL_CALL)
#undef ZRXML_TEST_NULL_CALL
  EXPECT_EQ(calls, ZRXML_SLOT_COUNT);

  // Statuses of the entry points that have only a failure to give with nothing to work on.
  EXPECT_NE(XERCES_DOM_term(nullptr), 0);
  EXPECT_NE(XERCES_DOM_normalize(nullptr), 0);
  EXPECT_NE(XERCES_DOM_setAttribute(nullptr, "a", "b"), 0);
  EXPECT_NE(XERCES_DOM_parsebuf(nullptr, "<r/>", 4, 0, 2), 0);
  // No node type has the number 0, so callers can tell a null node from a real one.
  EXPECT_EQ(XERCES_DOM_getNodeType(nullptr), 0);
}

TEST_F(ZrxmlLib, NullPartsWithRealNodes) {
  Doc d;
  ASSERT_EQ(d.parse("<r a='1'><c/></r>"), 0);
  void* r = d.root();
  void* c = XERCES_DOM_getFirstChild(r);
  EXPECT_EQ(XERCES_DOM_createElement(d.h, nullptr), nullptr);
  EXPECT_EQ(XERCES_DOM_createTextNode(d.h, nullptr), nullptr);
  EXPECT_NE(XERCES_DOM_setAttribute(r, nullptr, "v"), 0);
  EXPECT_NE(XERCES_DOM_setAttribute(r, "n", nullptr), 0);
  EXPECT_EQ(XERCES_DOM_getAttribute(r, nullptr), nullptr);
  EXPECT_NE(XERCES_DOM_parsebuf(d.h, nullptr, 5, 0, 2), 0);
  // A negative length is refused even though the text itself is well formed.
  EXPECT_NE(XERCES_DOM_parsebuf(d.h, "<r/>", -1, 0, 2), 0);
  EXPECT_EQ(XERCES_DOM_insertBefore(r, nullptr, c), nullptr);
  EXPECT_EQ(XERCES_DOM_appendChild(r, nullptr), nullptr);
  EXPECT_EQ(XERCES_DOM_removeChild(r, nullptr), nullptr);
  EXPECT_EQ(XERCES_DOM_getNodeListItem(XERCES_DOM_getChildNodes(r), -1), nullptr);
  // The element has one child, so index 1 is the first one out of range.
  EXPECT_EQ(XERCES_DOM_getNodeListItem(XERCES_DOM_getChildNodes(r), 1), nullptr);
  EXPECT_EQ(XERCES_DOM_getNodeMapItem(XERCES_DOM_getAttributes(r), 7), nullptr);
  EXPECT_EQ(XERCES_DOM_getSubstringData(c, 0, 1), nullptr);  // an element has no character data
  // None of the refused calls above left a trace in the tree.
  EXPECT_EQ(shape(r), "<r a=1><c></></>");

  // Something that is not a live handle is refused, also a handle already ended.
  int local = 0;
  EXPECT_NE(XERCES_DOM_term(&local), 0);
  int status = -1;
  // A plain handle instead of a Doc, whose destructor would end it a second time and fail its own
  // check.
  void* h = XERCES_DOM_init(&status, 0, 0);
  EXPECT_EQ(XERCES_DOM_term(h), 0);
  EXPECT_NE(XERCES_DOM_term(h), 0);
  EXPECT_EQ(XERCES_DOM_getDocument(h), nullptr);
  // Without a place for the status there is no handle either.
  EXPECT_EQ(XERCES_DOM_init(nullptr, 0, 0), nullptr);
}

TEST_F(ZrxmlLib, SaxAndOutsideWritersAreNotSupported) {
  // Starts at 0 so that the value checked below must have been written by the call.
  int status = 0;
  EXPECT_EQ(XERCES_SAX_init(&status, 0, 0), nullptr);
  EXPECT_EQ(status, kNotSupported);
  Doc d;
  ASSERT_EQ(d.parse("<r/>"), 0);
  std::string dir = temp_dir();
  const std::string file = dir + "/written.xml";
  // The calls are made while the array is filled. The address of status merely serves as a
  // non-null stream argument.
  const int statuses[] = {
      XERCES_SAX_parse(nullptr, "x.xml"),
      XERCES_SAX_parsebuf(nullptr, "<r/>", 4, 0, 2),
      XERCES_SAX_set_start_element_handler(nullptr, nullptr),
      XERCES_DOM_writeDomTreeToFile(d.doc(), file.c_str()),
      XERCES_DOM_writeDomTreeToFileEncoded(d.doc(), file.c_str(), "UTF-8"),
      XERCES_DOM_writeDomTreeToStream(d.doc(), &status),
      XERCES_DOM_writeDomTreeToStreamEncoded(d.doc(), &status, "UTF-8"),
      XERCES_writeUrlFileToStream("http://127.0.0.1:9/", &status),
  };
  for (int s : statuses) EXPECT_EQ(s, kNotSupported);
  struct stat st;
  // stat has to fail: a refused writer must not leave even an empty file behind.
  EXPECT_NE(stat(file.c_str(), &st), 0);
  std::system(("rm -rf " + dir).c_str());
}

// Counted in globals because the allocator hooks are plain functions with no place for a context.
size_t g_allocated = 0;
size_t g_released = 0;
void* counting_alloc(size_t n) {
  ++g_allocated;
  return std::malloc(n);
}
void counting_release(void* p) {
  ++g_released;
  std::free(p);
}

TEST_F(ZrxmlLib, BuffersComeFromTheInstalledAllocator) {
  Doc d;
  ASSERT_EQ(d.parse("<r/>"), 0);
  // Installed after the parse, and without naming a handle, so it holds for the whole library
  // until replaced. The count of 1 below shows that the returned buffer alone comes from it.
  XERCES_set_allocator(counting_alloc, counting_release);
  char* text = XERCES_DOM_writeDomTreeToBuffer(d.doc());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(g_allocated, 1u);
  counting_release(text);
  // Nulls bring back the default allocator. The unchanged count after the next write proves it,
  // and later tests are not left with the counting functions.
  XERCES_set_allocator(nullptr, nullptr);
  take(XERCES_DOM_writeDomTreeToBuffer(d.doc()));
  EXPECT_EQ(g_allocated, 1u);
}

TEST_F(ZrxmlLib, TextsLiveUntilTheHandleEnds) {
  Doc d;
  ASSERT_EQ(d.parse("<r location='images/preview'>one</r>"), 0);
  // Kept as raw pointers, because the test is about the storage itself and a copied string would
  // hide a text that had ended.
  const char* location = XERCES_DOM_getAttribute(d.root(), "location");
  const char* value = XERCES_DOM_getNodeValue(XERCES_DOM_getFirstChild(d.root()));
  // The same text asked again is the same storage.
  EXPECT_EQ(XERCES_DOM_getAttribute(d.root(), "location"), location);
  // Replacing the document does not end the texts already given.
  ASSERT_EQ(d.parse("<other/>"), 0);
  // The nodes that gave these texts belonged to the replaced document, yet the texts are still
  // readable.
  EXPECT_STREQ(location, "images/preview");
  EXPECT_STREQ(value, "one");
}

TEST_F(ZrxmlLib, EncodedBuffers) {
  Doc d;
  ASSERT_EQ(d.parse("<r>\xc3\xa9</r>"), 0);
  char* latin = XERCES_DOM_writeDomTreeToBufferEncoded(d.doc(), "ISO-8859-1");
  ASSERT_NE(latin, nullptr);
  // The two UTF-8 bytes of the letter become the single byte E9, and the declaration names the
  // code set asked for.
  EXPECT_STREQ(latin,
               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"no\" ?><r>\xe9</r>");
  std::free(latin);
  char* wide = XERCES_DOM_writeDomTreeToBufferEncoded(d.doc(), "UTF-16LE");
  ASSERT_NE(wide, nullptr);
  // Each character takes two bytes with the low one first, so the five characters of the opening
  // make ten bytes. memcmp is needed because a string comparison would stop at the first zero
  // byte, and the match at the start shows that no byte order mark comes first.
  EXPECT_EQ(std::memcmp(wide, "<\0?\0x\0m\0l\0", 10), 0);
  std::free(wide);
  EXPECT_EQ(XERCES_DOM_writeDomTreeToBufferEncoded(d.doc(), "no-such-code-set"), nullptr);
}

TEST_F(ZrxmlLib, OtherDomEntryPoints) {
  Doc d;
  // The internal subset declares what the checks below look up: an entity, a notation and an
  // attribute of type ID.
  ASSERT_EQ(d.parse("<!DOCTYPE r [<!ENTITY e 'x'><!NOTATION n SYSTEM 'viewer'><!ATTLIST c id ID "
                    "#IMPLIED>]><r xmlns:p='urn:p'><c id='k'>abcdef</c><p:d p:q='1'/></r>",
                    0, 0),
            0);
  void* r = d.root();
  void* c = XERCES_DOM_getFirstChild(r);
  void* pd = XERCES_DOM_getLastChild(r);
  void* text = XERCES_DOM_getFirstChild(c);

  void* dt = XERCES_DOM_getDocumentType(d.doc());
  EXPECT_STREQ(XERCES_DOM_getDocTypeName(dt), "r");
  // One entity, the declared one: the predefined ones such as amp are not in the map.
  EXPECT_EQ(XERCES_DOM_getNodeMapLength(XERCES_DOM_getDocTypeEntities(dt)), 1);
  void* notation = XERCES_DOM_getNodeMapItem(XERCES_DOM_getDocTypeNotations(dt), 0);
  EXPECT_STREQ(XERCES_DOM_getNotationTypeSystemID(notation), "viewer");
  // Found because the DTD gives the attribute the type ID. The name id alone would not make it
  // one.
  EXPECT_EQ(XERCES_DOM_getElementById(d.doc(), "k"), c);

  EXPECT_STREQ(XERCES_DOM_getNamespaceURI(pd), "urn:p");
  EXPECT_STREQ(XERCES_DOM_getPrefix(pd), "p");
  // Lookups go by namespace and local name, so q and not p:q. Setting an attribute takes the
  // qualified name instead, as in p:z below.
  EXPECT_STREQ(XERCES_DOM_getAttributeNS(pd, "urn:p", "q"), "1");
  EXPECT_EQ(
      XERCES_DOM_getNodeListLength(XERCES_DOM_getDocElementsByTagNameNS(d.doc(), "urn:p", "d")), 1);
  EXPECT_EQ(XERCES_DOM_setAttributeNS(pd, "urn:p", "p:z", "2"), 0);
  EXPECT_EQ(XERCES_DOM_hasAttributeNS(pd, "urn:p", "z"), 1);
  EXPECT_EQ(XERCES_DOM_removeAttributeNS(pd, "urn:p", "z"), 0);
  EXPECT_EQ(XERCES_DOM_hasAttributeNS(pd, "urn:p", "z"), 0);

  EXPECT_EQ(XERCES_DOM_getCharLength(text), 6);
  EXPECT_STREQ(XERCES_DOM_getSubstringData(text, 1, 3), "bcd");
  // The text goes from abcdef to ABcdef, then to ABcdef! with the appended mark, and the split at
  // offset 4 leaves ABcd and ef!.
  EXPECT_EQ(XERCES_DOM_replaceCharData(text, 0, 2, "AB"), 0);
  EXPECT_EQ(XERCES_DOM_appendCharData(text, "!"), 0);
  void* tail = XERCES_DOM_splitText(text, 4);
  EXPECT_STREQ(XERCES_DOM_getCharData(text), "ABcd");
  EXPECT_STREQ(XERCES_DOM_getCharData(tail), "ef!");
  // The split-off part is already in the tree, as a child of the same element.
  EXPECT_EQ(XERCES_DOM_getParentNode(tail), c);
  EXPECT_EQ(XERCES_DOM_getOwnerDocument(tail), d.doc());

  EXPECT_EQ(XERCES_DOM_cloneNode(d.doc(), 1), nullptr);  // a copy nobody could release
  void* copy = XERCES_DOM_cloneNode(c, 1);
  // Equality is about content: the copy is a different node with the same attribute and the same
  // two texts.
  EXPECT_EQ(XERCES_DOM_isEqualNode(copy, c), 1);
  // Returns the node that was replaced. From here on the copy is the first child of r, and c is
  // outside the tree.
  EXPECT_EQ(XERCES_DOM_replaceChild(r, copy, c), c);
  EXPECT_EQ(XERCES_DOM_getFirstChild(r), copy);
  EXPECT_EQ(XERCES_DOM_hasChildNodes(copy), 1);

  int tag = 7;
  // The call returns the data set before, which is null the first time. The node hands back the
  // very pointer it was given, so the caller keeps ownership of what it points to.
  EXPECT_EQ(XERCES_DOM_setUserData(copy, &tag), nullptr);
  EXPECT_EQ(XERCES_DOM_getUserData(copy), &tag);

  void* attr = XERCES_DOM_createAttribute(d.h, "w");
  EXPECT_EQ(XERCES_DOM_setAttrValue(attr, "v"), 0);
  // Returns the attribute that was replaced, null here because the element had none of that name.
  EXPECT_EQ(XERCES_DOM_setAttributeNode(copy, attr), nullptr);
  EXPECT_EQ(XERCES_DOM_getOwnerElement(attr), copy);
  EXPECT_EQ(XERCES_DOM_getAttrSpecified(attr), 1);
  EXPECT_EQ(XERCES_DOM_removeAttributeNode(copy, attr), attr);

  void* frag = XERCES_DOM_createDocumentFragment(d.h);
  XERCES_DOM_appendChild(frag, XERCES_DOM_createComment(d.h, "k"));
  XERCES_DOM_appendChild(frag, XERCES_DOM_createCDATASection(d.h, "a<b"));
  XERCES_DOM_appendChild(frag, XERCES_DOM_createProcessingInstruction(d.h, "t", "d"));
  XERCES_DOM_appendChild(frag, XERCES_DOM_createElementNS(d.h, "urn:p", "p:n"));
  // Appending a fragment moves its children and not the fragment itself, so the four nodes end up
  // last in r, in the order in which they were added.
  XERCES_DOM_appendChild(r, frag);
  // The writer takes an element as well as a document. The prefix p is bound on r, and the
  // expected text has no second binding on p:n.
  std::string out = take(XERCES_DOM_writeDomTreeToBuffer(r));
  EXPECT_NE(out.find("<!--k--><![CDATA[a<b]]><?t d?><p:n/></r>"), std::string::npos) << out;

  Doc other;
  ASSERT_NE(XERCES_DOM_createDocumentNS(other.h, "urn:o", "o:root"), nullptr);
  // A node of another document cannot be appended directly, as the test of DOM exceptions shows.
  // Importing makes a copy that belongs to the other document, here with its whole subtree.
  void* imported = XERCES_DOM_importNode(other.h, copy, 1);
  ASSERT_NE(imported, nullptr);
  EXPECT_NE(XERCES_DOM_appendChild(other.root(), imported), nullptr);
  EXPECT_EQ(XERCES_DOM_getNodeListLength(XERCES_DOM_getElementsByTagName(other.root(), "c")), 1);
  EXPECT_EQ(XERCES_DOM_getNodeListLength(XERCES_DOM_getDocElementsByTagName(other.doc(), "c")), 1);
}

}  // namespace

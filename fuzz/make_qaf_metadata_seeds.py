#!/usr/bin/python3
"""Writes the seeds of fuzz/corpus/qaf_metadata/: stored "qafmetadata" documents written out by
hand: good documents as the library writes them, indentation and carriage returns, entries with
one time, times that do not convert or carry an offset, another root, a document that does not
parse, and documents that name outside content.
    /usr/bin/python3 fuzz/make_qaf_metadata_seeds.py fuzz/corpus/qaf_metadata"""
import os
import sys

DECL = '<?xml version="1.0" encoding="UTF-8" standalone="no" ?>'


def entry(location, create=None, modify=None):
    inner = ""
    if create is not None:
        inner += "<createTime>%s</createTime>" % create
    if modify is not None:
        inner += "<modifyTime>%s</modifyTime>" % modify
    return '<folderProperties location="%s">%s</folderProperties>' % (location, inner)


def document(*entries):
    return DECL + "<folderContents>" + "".join("\n" + e for e in entries) + "</folderContents>"


SEEDS = {
    "empty_root": DECL + "<folderContents/>",
    "one_entry": document(entry("images/preview", "2001-09-09T01:46:40", "2023-11-14T22:13:20")),
    "several": document(
        entry("images/preview", "2001-09-09T01:46:40", "2001-09-09T01:46:40"),
        entry("images/pre", "2002-01-01T00:00:00", "2002-01-02T00:00:00"),
        entry("images/drawings/s1", "2003-03-03T03:03:03", "2004-04-04T04:04:04"),
        entry("images/drawings/s2", "2003-03-03T03:03:03", "2004-04-04T04:04:04"),
        entry("Drawing QAF/Stream1", "1970-01-01T00:00:00", "2038-01-19T03:14:07")),
    "indented_crlf": ('<?xml version="1.0"?>\r\n<folderContents>\r\n'
                      '  <folderProperties location="images/gif">\r\n'
                      '    <createTime>2001-09-09T01:46:40</createTime>\r\n'
                      '    <modifyTime>2001-09-09T01:46:41</modifyTime>\r\n'
                      '  </folderProperties>\t \r\n'
                      '  <!-- a comment --><folderProperties location="images"/>\r\n'
                      '</folderContents>\r\n'),
    "modify_only": document(entry("images/preview", modify="2001-09-09T01:46:40"),
                            entry("images/gif", create="2001-09-09T01:46:40")),
    "bad_times": document(entry("images/preview", "yesterday", "2001-13-40T25:61:61"),
                          entry("images/gif", "", "2001-09-09T01:46:40+99:00")),
    "offsets": document(entry("images/preview", "2001-09-09T03:46:40+02:00",
                              "2001-09-08T20:46:40-05:00"),
                        entry("images/gif", "2001-09-09T01:46:40Z", "0001-01-01T00:00:00")),
    "other_root": DECL + "<other>" + entry("images/preview", "2001-09-09T01:46:40") + "</other>",
    "not_closed": DECL + "<folderContents>" + entry("images/preview", "2001-09-09T01:46:40"),
    "no_location": document('<folderProperties><createTime>2001-09-09T01:46:40</createTime>'
                            '</folderProperties>', '<somethingElse location="images/x"/>',
                            entry("", "2001-09-09T01:46:40")),
    "nested_text": document(entry("a&amp;b &lt;c&gt; &#233;", "2001-09-09T01:46:40"),
                            '<folderProperties location="images"><createTime>2001-09-09'
                            '<![CDATA[T01:46:40]]></createTime><modifyTime><x/>2001-09-09T01:46:40'
                            '</modifyTime></folderProperties>'),
    "external_entity": ('<?xml version="1.0"?><!DOCTYPE folderContents [<!ENTITY x SYSTEM '
                        '"file:///etc/passwd"><!ENTITY y "images/y">]><folderContents>'
                        '<folderProperties location="&y;">&x;</folderProperties>'
                        '<folderProperties location="a&x;"/></folderContents>'),
    "default_attribute": ('<?xml version="1.0"?><!DOCTYPE folderContents [<!ATTLIST '
                          'folderProperties location CDATA "images/default">]><folderContents>'
                          '<folderProperties/><folderProperties location="images/preview"/>'
                          '</folderContents>'),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, text in sorted(SEEDS.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(text.encode("utf-8"))


if __name__ == "__main__":
    main()

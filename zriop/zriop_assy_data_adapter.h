/* The PLMXML document of a part: its product structure and representations whose locations
   lead back into this library by URI. The writer appends text to a growing buffer and never
   parses XML; the contexts and streams that hand it to a host are exported (zriop/zriop.h). */
#ifndef ZRIOP_ZRIOP_ASSY_DATA_ADAPTER_H
#define ZRIOP_ZRIOP_ASSY_DATA_ADAPTER_H

#include "zriop/zriop.h"

/* The value of the root element's xmlns; the build may name another. */
#ifndef ZRIOP_PLMXML_NAMESPACE
#define ZRIOP_PLMXML_NAMESPACE "urn:zriop:plmxml:1.0"
#endif

/* The fragment that names one body's kernel data: this, the body key and ")". */
#define ZRIOP_XT_URI_PREFIX "#PLMXML(ZRPrt-doc/XT/"
/* The fragment that names an element of a part file's own document: this, "id=", the id, ")". */
#define ZRIOP_DOC_URI_PREFIX "#PLMXML(ZRPrt-doc/PLMXML/PLMXML-doc/"

ZR_BEGIN_C

/* A growing text: buffer from SM_alloc, string_length characters held, max_length bytes
   allocated (0: none yet). Zero it before the first append; free buffer after. */
typedef struct string_buf_s {
  char* buffer;
  int string_length;
  int max_length;
} string_buf_s;

/* The whole document of the open part whose file is filename. Raises on failure, with the
   objects it read undone and nothing of its own left behind; the text written so far stays
   in outbuf for the caller to free. */
void write_product_def(ZRIOP_part_s* part, const char* filename, string_buf_s* outbuf);

/* The top file's directory while a document is written; null otherwise (tests). */
const char* ZRIOP__ask_plmxml_directory(void);

ZR_END_C

#ifdef __cplusplus
#include <string>

namespace zriop_plmxml {

/* Appends s; raises the storage manager's failure, the buffer unchanged, when it cannot grow. */
void append(string_buf_s* outbuf, const char* s);

/* An attribute value as XML can carry it: '&', '<', '>' and '"' as entities, tab, newline and
   carriage return as character references (a parser reads them raw as blanks), the other
   control bytes, which XML 1.0 cannot hold, as '?', and bytes that are no UTF-8 of a character
   XML allows as U+FFFD. */
std::string escaped(const char* text);

/* The 16 values of a transform, column after column, as the document writes them; empty for
   a transform within 1e-10 of the identity. */
std::string transform_values(const double m[16]);

}  // namespace zriop_plmxml
#endif

#endif

#ifndef KELP_TEXT_TEXT_PRIVATE_H
#define KELP_TEXT_TEXT_PRIVATE_H

/* Inside the library only: shared by the text module's sources and reachable from its tests. */

#include <stddef.h>

#include "kelp/text/text.h"

/* The text block: next and previous live text (pointers), flags, header pad, then the bytes,
   the NUL and the trailing pad. */
#define TEXT__HEADER_SIZE (2 * sizeof(void*) + 2)
#define TEXT__FLAGS_OFFSET (2 * sizeof(void*))
#define TEXT__SMALL_MAX 128
/* Header + 128 bytes + trailing pad, rounded up to 8. */
#define TEXT__SMALL_BLOCK_SIZE ((TEXT__HEADER_SIZE + TEXT__SMALL_MAX + 1 + 7) & ~(size_t)7)
#define TEXT__CHUNK_BLOCKS 100
#define TEXT__AREA_INITIAL_SIZE 57600
#define TEXT__FLAG_SMALL 2

#define TEXT__PAD_OWNED 0xFE
#define TEXT__PAD_POINTED_INTO 0xFD
#define TEXT__PAD_OM_STRING 0xFC

/* Base of the test mapping's private-use block (a multiple of 256). */
#define TEXT__SCRAMBLE_BASE 0xE000u

ZR_BEGIN_C

/* Module state shared by the sources. */
extern bool TEXT__started;
extern int TEXT__session_codeset;
extern bool TEXT__trace;    /* the text module's trace switch */
extern bool TEXT__cs_trace; /* the code-set module's trace switch */

/* Text memory */
void TEXT__mm_init(void);
/* The debug tokens "Text_validate" and "Text_memory_leak" (checking level 1 or more). */
void TEXT__register_tokens(void);
/* n: the text's length + 1 or more (above INT_MAX: refused). Returns the text pointer (bytes
   not written), or null. */
char* TEXT__mm_alloc(size_t n);
void TEXT__mm_free(char* text);
/* p, or when the storage manager refused the block (its handler returned), 1510006: no text
   operation writes through a refused block. */
void* TEXT__mm_need(void* p);
/* The block size a request of n bytes gets, and whether it is a small block. */
size_t TEXT__mm_block_size(int n, bool* small);
/* Enters a locale string in the tracking (checking level 1 or more). */
void TEXT__mm_track_locale(void* s);
int TEXT__mm_ask_area(void);
/* The number of live texts (checking level 1 or more). */
int TEXT__mm_live_count(void);
bool TEXT__validate_and_count(TEXT_s* t, int* count);

/* A new text holding the n bytes at s (not checked). */
TEXT_s* TEXT__make(const char* s, size_t n);
/* Writes the NUL and the trailing pad at byte n. */
void TEXT__terminate(char* text, size_t n);
/* When tracing: validates the text arguments (1510011 for an invalid one), then writes the
   trace line. */
void TEXT__trace_op(const char* line, const TEXT_s* t);
void TEXT__trace_op2(const char* line, const TEXT_s* a, const TEXT_s* b);
/* When tracing: validates a text argument without a trace line. */
void TEXT__trace_check(const TEXT_s* t);

/* The module's one reader of UTF-8: the character at p. A valid character is one to three
   bytes in its shortest form (an overlong form, such as C0 80 for NUL, is invalid: its value
   could smuggle a NUL or a "/" past a check of the bytes). length is the valid character's
   bytes, or for a fault the bytes to step over: a bad lead byte with the continuation bytes
   after it, a character cut short up to the byte that broke it (which starts the next one), an
   overlong form whole. byte is the byte at fault, value the decoded (overlong) value. */
typedef enum TEXT__utf8_fault_e {
  TEXT__utf8_ok = 0,
  TEXT__utf8_bad_lead,
  TEXT__utf8_bad_trail,
  TEXT__utf8_overlong
} TEXT__utf8_fault_t;
typedef struct TEXT__utf8_char_s {
  unsigned value;
  int length;
  TEXT__utf8_fault_t fault;
  unsigned char byte;
} TEXT__utf8_char_s;
TEXT__utf8_char_s TEXT__read_utf8(const char* p);

/* UTF-8 decoding into out (room for strlen(in) + 1 entries, 0-terminated). Strict: at
   checking level 1 or more a bad character raises. Lenient: notes, "#" for an overlong form and
   a broken continuation. The count of code points goes to *count; false when something was
   dropped or replaced. */
bool TEXT__cs_utf8_to_unicode(const char* in, unsigned* out, int* count, bool lenient);

/* Converters */
bool TEXT__cs_single_to_unicode(char* in, unsigned* out, int length, unsigned short* table);
bool TEXT__cs_sjis_to_unicode(char* in, unsigned* out, int length, unsigned short* table);
bool TEXT__cs_big5_to_unicode(char* in, unsigned* out, int length, unsigned short* table);
bool TEXT__cs_ksc_to_unicode(char* in, unsigned* out, int length, unsigned short* table);
bool TEXT__cs_gb2312_to_unicode(char* in, unsigned* out, int length, unsigned short* table);
bool TEXT__cs_euc_to_unicode(char* in, unsigned* out, int length);
bool TEXT__cs_unicode_to_ascii(char* out, int max_bytes, unsigned* codes, int count,
                               unsigned short* table);
bool TEXT__cs_unicode_to_single(char* out, int max_bytes, unsigned* codes, int count,
                                unsigned short* table);
bool TEXT__cs_unicode_to_sjis(char* out, int max_bytes, unsigned* codes, int count,
                              unsigned short* table);
bool TEXT__cs_unicode_to_big5(char* out, int max_bytes, unsigned* codes, int count,
                              unsigned short* table);
bool TEXT__cs_unicode_to_ksc(char* out, int max_bytes, unsigned* codes, int count,
                             unsigned short* table);
bool TEXT__cs_unicode_to_gb2312(char* out, int max_bytes, unsigned* codes, int count,
                                unsigned short* table);
bool TEXT__cs_unicode_to_euc(char* out, int max_bytes, unsigned* codes, int count,
                             unsigned short* table);
bool TEXT__cs_unicode_to_utf8_bytes(char* out, int max_bytes, unsigned* codes, int count,
                                    unsigned short* table);
void TEXT__cs_jis_to_sjis(unsigned* first, unsigned* second);
void TEXT__cs_sjis_to_jis(unsigned* first, unsigned* second);

/* The forward table of a code set (256 or 65536 entries), null for 0, 2 and 21. */
unsigned short* TEXT__cs_table(int codeset);
/* The reverse table (65536 entries), built at first use; null for 0, 2 and 21. */
unsigned short* TEXT__cs_reverse_table(int codeset);
/* The code set a locale's code-page name selects (-2: not in the list), and its Windows
   code-page number. */
int TEXT__cs_codeset_of_name(const char* name, unsigned* windows_code_page);
/* The same, with ZRII_CODESET_NUMBER for a name not in the list: -1 when unsupported. */
int TEXT__cs_resolve_codeset(const char* name, unsigned* windows_code_page);
/* The code-page part of a locale name: after ".", before "@". */
void TEXT__cs_code_page_of_locale(const char* locale, char* name, size_t size);

/* Case mapping of one code point (0xFFFF entries: unchanged). */
unsigned TEXT__to_upper_code(unsigned c);
unsigned TEXT__to_lower_code(unsigned c);
/* The Korean table's image of a code point. */
unsigned TEXT__korean_code(unsigned c);
/* Reads one character at p (a base + c of the test mapping as c); *length gets its bytes. */
unsigned TEXT__read_rune(const char* p, int* length);

/* Tests only */
void TEXT__reset_leak_count(void);
/* The chunks of small blocks taken, and their blocks that are not free. */
void TEXT__mm_census(int* chunks, int* small_in_use);

ZR_END_C

#ifdef __cplusplus
#include <vector>
/* The code points of a text, decoded strictly, 0-terminated (the 0 not counted in size()-1);
 *complete false when a bad character was dropped. */
std::vector<unsigned> TEXT__decode(const TEXT_s* t, bool* complete = nullptr);
/* The code points read character by character (TEXT__read_rune), without the 0. */
std::vector<unsigned> TEXT__runes(const TEXT_s* t);
#endif

#endif

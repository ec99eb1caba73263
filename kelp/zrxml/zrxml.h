#ifndef KELP_ZRXML_ZRXML_H
#define KELP_ZRXML_ZRXML_H

/* The XML library "zrxml" is not linked in: ZRXML_init loads it and binds its entry points by
   name into one table of function pointers, published through pvtbl_zrxml.

   The list below is the one place where the entry points are declared. The binder builds the
   table and the list of names from it, and the library itself (platform/zrxml) declares its
   definitions from it, so the two cannot disagree on a signature or on a slot.

   Conventions of the library, for every entry point:
   - A handle (from XERCES_DOM_init(&status, 0, 0); the two integers are reserved) holds one
   document at a time; nodes, node lists and node maps are opaque pointers into that document and
   live until the document is replaced or the handle is ended with XERCES_DOM_term.
   - A null argument gives a null result or a failure status; nothing crashes and no C++ exception
     leaves the library.
   - Statuses are 0 or an error code of the XML error table (3340000 and up), and
     XERCES_DOM_getErrorText gives the text of the handle's last failure.
   - Returned texts belong to the document's handle and live until XERCES_DOM_term.
   - Texts are in the session code set (the code set of the environment's LC_CTYPE); the ...UTF8
     entry points take UTF-8. Offsets and counts into character data count UTF-16 units, as the
     DOM does.
   - "create..." entry points take the handle; the document-wide queries (getDocumentElement,
     getDocumentType, getDocElementsByTagName[NS], getElementById) take the document node.
   - XERCES_DOM_parsebuf(handle, data, length, validate, flags): validate 0 never validates;
     any other value validates a document that has a document type (its internal subset only,
     since nothing outside the document is ever read). flags is a set of bits:
     XERCES_PARSE_KEEP_ENTITY_REFERENCES keeps entity reference nodes (otherwise their text
     replaces them), XERCES_PARSE_KEEP_IGNORABLE_WHITESPACE keeps white space that a grammar
     declares ignorable. White space outside a grammar is always kept as text nodes.
   - XERCES_DOM_writeDomTreeToBuffer gives the node as UTF-8 text with an XML declaration (for a
     document), no added layout, ending in a NUL; the buffer comes from the allocator handed to
     XERCES_set_allocator (malloc until then) and is released with its partner.
   - The SAX entry points and the file, stream and URL writers answer "not supported"
     (3340012) or null. */

#include <stddef.h>

#include "kelp/zr_export.h"

#define XERCES_PARSE_KEEP_ENTITY_REFERENCES 1
#define XERCES_PARSE_KEEP_IGNORABLE_WHITESPACE 2

/* A SAX event handler; the SAX family is not supported, so its type is left generic. */
typedef void (*XERCES_SAX_handler_f)(void);

/* The allocator pair handed to XERCES_set_allocator. */
typedef void* (*XERCES_alloc_f)(size_t size);
typedef void (*XERCES_release_f)(void* block);

/* X(slot, name, result, (parameters)) for each of the 128 entry points, in slot order. */
#define ZRXML_SLOTS(X)                                                                             \
  X(0, XERCES_SAX_init, void*, (int* status, int validate, int flags))                             \
  X(1, XERCES_SAX_parse, int, (void* handle, const char* file))                                    \
  X(2, XERCES_SAX_parsebuf, int,                                                                   \
    (void* handle, const char* data, int length, int validate, int flags))                         \
  X(3, XERCES_SAX_term, int, (void* handle))                                                       \
  X(4, XERCES_SAX_getErrorText, const char*, (void* handle))                                       \
  X(5, XERCES_SAX_set_start_document_handler, int, (void* handle, XERCES_SAX_handler_f fn))        \
  X(6, XERCES_SAX_set_end_document_handler, int, (void* handle, XERCES_SAX_handler_f fn))          \
  X(7, XERCES_SAX_set_start_element_handler, int, (void* handle, XERCES_SAX_handler_f fn))         \
  X(8, XERCES_SAX_set_end_element_handler, int, (void* handle, XERCES_SAX_handler_f fn))           \
  X(9, XERCES_SAX_set_characters_handler, int, (void* handle, XERCES_SAX_handler_f fn))            \
  X(10, XERCES_SAX_set_ignorable_whitespace_handler, int, (void* handle, XERCES_SAX_handler_f fn)) \
  X(11, XERCES_SAX_set_processing_instruction_handler, int,                                        \
    (void* handle, XERCES_SAX_handler_f fn))                                                       \
  X(12, XERCES_SAX_set_notation_decl_handler, int, (void* handle, XERCES_SAX_handler_f fn))        \
  X(13, XERCES_SAX_set_unparsed_entity_decl_handler, int, (void* handle, XERCES_SAX_handler_f fn)) \
  X(14, XERCES_SAX_attribute_get_length, int, (void* attributes))                                  \
  X(15, XERCES_SAX_attribute_get_nth_name, const char*, (void* attributes, int n))                 \
  X(16, XERCES_SAX_attribute_get_nth_value, const char*, (void* attributes, int n))                \
  X(17, XERCES_DOM_init, void*, (int* status, int validate, int flags))                            \
  X(18, XERCES_DOM_term, int, (void* handle))                                                      \
  X(19, XERCES_DOM_parse, int, (void* handle, const char* file, int validate, int flags))          \
  X(20, XERCES_DOM_parsebuf, int,                                                                  \
    (void* handle, const char* data, int length, int validate, int flags))                         \
  X(21, XERCES_DOM_getErrorText, const char*, (void* handle))                                      \
  X(22, XERCES_DOM_writeDomTreeToBuffer, char*, (void* node))                                      \
  X(23, XERCES_DOM_getNodeName, const char*, (void* node))                                         \
  X(24, XERCES_DOM_getNodeValue, const char*, (void* node))                                        \
  X(25, XERCES_DOM_getNodeType, int, (void* node))                                                 \
  X(26, XERCES_DOM_getParentNode, void*, (void* node))                                             \
  X(27, XERCES_DOM_getChildNodes, void*, (void* node))                                             \
  X(28, XERCES_DOM_getFirstChild, void*, (void* node))                                             \
  X(29, XERCES_DOM_getLastChild, void*, (void* node))                                              \
  X(30, XERCES_DOM_getUserData, void*, (void* node))                                               \
  X(31, XERCES_DOM_setUserData, void*, (void* node, void* data))                                   \
  X(32, XERCES_DOM_getPreviousSibling, void*, (void* node))                                        \
  X(33, XERCES_DOM_getNextSibling, void*, (void* node))                                            \
  X(34, XERCES_DOM_getAttributes, void*, (void* node))                                             \
  X(35, XERCES_DOM_getOwnerDocument, void*, (void* node))                                          \
  X(36, XERCES_DOM_getNamedItem, void*, (void* map, const char* name))                             \
  X(37, XERCES_DOM_getNodeMapLength, int, (void* map))                                             \
  X(38, XERCES_DOM_getNodeMapItem, void*, (void* map, int index))                                  \
  X(39, XERCES_DOM_getTagName, const char*, (void* element))                                       \
  X(40, XERCES_DOM_getAttribute, const char*, (void* element, const char* name))                   \
  X(41, XERCES_DOM_getAttributeNode, void*, (void* element, const char* name))                     \
  X(42, XERCES_DOM_getElementsByTagName, void*, (void* element, const char* name))                 \
  X(43, XERCES_DOM_hasAttribute, int, (void* element, const char* name))                           \
  X(44, XERCES_DOM_getAttrName, const char*, (void* attribute))                                    \
  X(45, XERCES_DOM_getAttrValue, const char*, (void* attribute))                                   \
  X(46, XERCES_DOM_getAttrSpecified, int, (void* attribute))                                       \
  X(47, XERCES_DOM_numAttributes, int, (void* element))                                            \
  X(48, XERCES_DOM_getAttributeIndex, void*, (void* element, int index))                           \
  X(49, XERCES_DOM_getCharData, const char*, (void* chardata))                                     \
  X(50, XERCES_DOM_getCharLength, int, (void* chardata))                                           \
  X(51, XERCES_DOM_getEntityPublicID, const char*, (void* entity))                                 \
  X(52, XERCES_DOM_getEntitySystemID, const char*, (void* entity))                                 \
  X(53, XERCES_DOM_getEntityNotationName, const char*, (void* entity))                             \
  X(54, XERCES_DOM_getPITarget, const char*, (void* pi))                                           \
  X(55, XERCES_DOM_getPIData, const char*, (void* pi))                                             \
  X(56, XERCES_DOM_getDocument, void*, (void* handle))                                             \
  X(57, XERCES_DOM_getDocumentElement, void*, (void* document))                                    \
  X(58, XERCES_DOM_getDocumentType, void*, (void* document))                                       \
  X(59, XERCES_DOM_getDocTypeName, const char*, (void* doctype))                                   \
  X(60, XERCES_DOM_getDocTypePublicID, const char*, (void* doctype))                               \
  X(61, XERCES_DOM_getDocTypeSystemID, const char*, (void* doctype))                               \
  X(62, XERCES_DOM_getDocTypeEntities, void*, (void* doctype))                                     \
  X(63, XERCES_DOM_getDocTypeNotations, void*, (void* doctype))                                    \
  X(64, XERCES_DOM_getNotationTypePublicID, const char*, (void* notation))                         \
  X(65, XERCES_DOM_getNotationTypeSystemID, const char*, (void* notation))                         \
  X(66, XERCES_DOM_createDocument, void*, (void* handle, const char* root_name))                   \
  X(67, XERCES_DOM_createElement, void*, (void* handle, const char* name))                         \
  X(68, XERCES_DOM_createTextNode, void*, (void* handle, const char* text))                        \
  X(69, XERCES_DOM_setAttribute, int, (void* element, const char* name, const char* value))        \
  X(70, XERCES_DOM_normalize, int, (void* node))                                                   \
  X(71, XERCES_DOM_insertBefore, void*, (void* parent, void* child, void* reference))              \
  X(72, XERCES_DOM_appendChild, void*, (void* parent, void* child))                                \
  X(73, XERCES_DOM_removeChild, void*, (void* parent, void* child))                                \
  X(74, XERCES_DOM_removeAttribute, int, (void* element, const char* name))                        \
  X(75, XERCES_DOM_setAttributeNode, void*, (void* element, void* attribute))                      \
  X(76, XERCES_DOM_removeAttributeNode, void*, (void* element, void* attribute))                   \
  X(77, XERCES_DOM_getOwnerElement, void*, (void* attribute))                                      \
  X(78, XERCES_DOM_createDocumentFragment, void*, (void* handle))                                  \
  X(79, XERCES_DOM_createComment, void*, (void* handle, const char* text))                         \
  X(80, XERCES_DOM_createCDATASection, void*, (void* handle, const char* text))                    \
  X(81, XERCES_DOM_createProcessingInstruction, void*,                                             \
    (void* handle, const char* target, const char* data))                                          \
  X(82, XERCES_DOM_createAttribute, void*, (void* handle, const char* name))                       \
  X(83, XERCES_DOM_createEntityReference, void*, (void* handle, const char* name))                 \
  X(84, XERCES_DOM_getNodeListLength, int, (void* list))                                           \
  X(85, XERCES_DOM_getNodeListItem, void*, (void* list, int index))                                \
  X(86, XERCES_DOM_setAttrValue, int, (void* attribute, const char* value))                        \
  X(87, XERCES_DOM_getDocElementsByTagName, void*, (void* document, const char* name))             \
  X(88, XERCES_DOM_getElementById, void*, (void* document, const char* id))                        \
  X(89, XERCES_DOM_writeDomTreeToFile, int, (void* node, const char* file))                        \
  X(90, XERCES_DOM_writeDomTreeToStream, int, (void* node, void* stream))                          \
  X(91, XERCES_DOM_replaceChild, void*, (void* parent, void* child, void* old_child))              \
  X(92, XERCES_DOM_hasChildNodes, int, (void* node))                                               \
  X(93, XERCES_DOM_cloneNode, void*, (void* node, int deep))                                       \
  X(94, XERCES_DOM_getNamespaceURI, const char*, (void* node))                                     \
  X(95, XERCES_DOM_getPrefix, const char*, (void* node))                                           \
  X(96, XERCES_DOM_setPrefix, int, (void* node, const char* prefix))                               \
  X(97, XERCES_DOM_setNamedItem, void*, (void* map, void* node))                                   \
  X(98, XERCES_DOM_removeNamedItem, void*, (void* map, const char* name))                          \
  X(99, XERCES_DOM_getNamedItemNS, void*, (void* map, const char* uri, const char* local_name))    \
  X(100, XERCES_DOM_setNamedItemNS, void*, (void* map, void* node))                                \
  X(101, XERCES_DOM_removeNamedItemNS, void*,                                                      \
    (void* map, const char* uri, const char* local_name))                                          \
  X(102, XERCES_DOM_getAttributeNS, const char*,                                                   \
    (void* element, const char* uri, const char* local_name))                                      \
  X(103, XERCES_DOM_getAttributeNodeNS, void*,                                                     \
    (void* element, const char* uri, const char* local_name))                                      \
  X(104, XERCES_DOM_getElementsByTagNameNS, void*,                                                 \
    (void* element, const char* uri, const char* local_name))                                      \
  X(105, XERCES_DOM_hasAttributeNS, int, (void* element, const char* uri, const char* local_name)) \
  X(106, XERCES_DOM_setAttributeNS, int,                                                           \
    (void* element, const char* uri, const char* qualified_name, const char* value))               \
  X(107, XERCES_DOM_removeAttributeNS, int,                                                        \
    (void* element, const char* uri, const char* local_name))                                      \
  X(108, XERCES_DOM_setAttributeNodeNS, void*, (void* element, void* attribute))                   \
  X(109, XERCES_DOM_getSubstringData, const char*, (void* chardata, int offset, int count))        \
  X(110, XERCES_DOM_appendCharData, int, (void* chardata, const char* text))                       \
  X(111, XERCES_DOM_insertCharData, int, (void* chardata, int offset, const char* text))           \
  X(112, XERCES_DOM_deleteCharData, int, (void* chardata, int offset, int count))                  \
  X(113, XERCES_DOM_replaceCharData, int,                                                          \
    (void* chardata, int offset, int count, const char* text))                                     \
  X(114, XERCES_DOM_setCharData, int, (void* chardata, const char* text))                          \
  X(115, XERCES_DOM_splitText, void*, (void* text, int offset))                                    \
  X(116, XERCES_DOM_createElementNS, void*,                                                        \
    (void* handle, const char* uri, const char* qualified_name))                                   \
  X(117, XERCES_DOM_createAttributeNS, void*,                                                      \
    (void* handle, const char* uri, const char* qualified_name))                                   \
  X(118, XERCES_DOM_getDocElementsByTagNameNS, void*,                                              \
    (void* document, const char* uri, const char* local_name))                                     \
  X(119, XERCES_DOM_createDocumentNS, void*,                                                       \
    (void* handle, const char* uri, const char* qualified_name))                                   \
  X(120, XERCES_DOM_importNode, void*, (void* handle, void* node, int deep))                       \
  X(121, XERCES_DOM_writeDomTreeToStreamEncoded, int,                                              \
    (void* node, void* stream, const char* encoding))                                              \
  X(122, XERCES_DOM_writeDomTreeToFileEncoded, int,                                                \
    (void* node, const char* file, const char* encoding))                                          \
  X(123, XERCES_DOM_writeDomTreeToBufferEncoded, char*, (void* node, const char* encoding))        \
  X(124, XERCES_DOM_isEqualNode, int, (void* node, void* other))                                   \
  X(125, XERCES_writeUrlFileToStream, int, (const char* url, void* stream))                        \
  X(126, XERCES_DOM_createTextNodeUTF8, void*, (void* handle, const char* text))                   \
  X(127, XERCES_DOM_setAttributeUTF8, int, (void* element, const char* name, const char* value))

#define ZRXML_SLOT_COUNT 128

/* The one entry point beyond the table: the binder hands over the system's allocator, with which
   the library allocates the buffers it gives away. Null for either resets both to malloc/free. */
typedef void (*XERCES_set_allocator_f)(XERCES_alloc_f alloc, XERCES_release_f release);

#define ZRXML__MEMBER(slot, name, result, params) result(*name) params;
typedef struct ZRXML_vtbl_s {
  ZRXML_SLOTS(ZRXML__MEMBER)
} ZRXML_vtbl_s;
#undef ZRXML__MEMBER

ZR_BEGIN_C

/* The bound table; null until the first successful ZRXML_init, then always the table (whose
   slots are null again after ZRXML_exit). */
extern ZR_EXPORT ZRXML_vtbl_s* pvtbl_zrxml;

/* Loads and binds the library unless it is bound already; failures are raised (loader codes,
   1020190 for a missing entry point), leaving every slot null and the image released. */
ZR_EXPORT int ZRXML_init(void);
/* Clears the slots and releases the image when the library is bound. */
ZR_EXPORT int ZRXML_exit(void);

ZR_END_C

/* The XML error table's range. */
#define ZRXML_ERROR_BASE 3340000
#define ZRXML_ERROR_RANGE 2500
#define ZRXML_unknown_initialization_error 3340000
#define ZRXML_dom_exception_base 3340003
#define ZRXML_dom_not_supported_err 3340012
#define ZRXML_icu_encoding_unknown 3340020
#define ZRXML_icu_transcoding_failure 3340021
#define ZRXML_xmlexception_base 3340022

#endif

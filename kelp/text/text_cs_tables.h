/*
 * Declares the generated constant tables behind the code-set conversions and the case and Korean
 * mappings. A single-byte set is one array of 256 values indexed by the byte. A double-byte set
 * joins such an array for lone bytes with rows of trails for its lead bytes. The mappings are
 * arrays of pairs declared without a size, so each needs its separate count.
 */
#ifndef KELP_TEXT_TEXT_CS_TABLES_H
#define KELP_TEXT_TEXT_CS_TABLES_H

/* The generated tables (text_cs_tables.cpp, written by gen_text_cs_tables.py). 0xFFFF marks
   a code without a character. */

/* Trails 0x40 to 0xFF of one lead byte. */
#define TEXT__CS_ROW_FIRST_TRAIL 0x40
/* 0x100 - 0x40 = 192: trail 0x40 is column 0 and 0xFF column 191. A trail below 0x40 has no
   column. */
#define TEXT__CS_ROW_WIDTH 192

typedef struct TEXT__cs_dbcs_data_s {
  const unsigned short* singles; /* 256 */
  int n_rows;
  const unsigned char* leads; /* ascending */
  const unsigned short (*rows)[TEXT__CS_ROW_WIDTH];
} TEXT__cs_dbcs_data_s;

extern const unsigned TEXT__cs_tables_scramble_base;

extern const unsigned short TEXT__cs_table_iso8859_1[256];
extern const unsigned short TEXT__cs_table_iso8859_2[256];
extern const unsigned short TEXT__cs_table_iso8859_4[256];
extern const unsigned short TEXT__cs_table_iso8859_5[256];
extern const unsigned short TEXT__cs_table_iso8859_7[256];
extern const unsigned short TEXT__cs_table_iso8859_8[256];
extern const unsigned short TEXT__cs_table_iso8859_15[256];
extern const unsigned short TEXT__cs_table_cp1250[256];
extern const unsigned short TEXT__cs_table_cp1251[256];
extern const unsigned short TEXT__cs_table_cp1252[256];
extern const unsigned short TEXT__cs_table_cp1253[256];
extern const unsigned short TEXT__cs_table_cp1255[256];

extern const TEXT__cs_dbcs_data_s TEXT__cs_dbcs_sjis;
extern const TEXT__cs_dbcs_data_s TEXT__cs_dbcs_big5;
extern const TEXT__cs_dbcs_data_s TEXT__cs_dbcs_ksc;
extern const TEXT__cs_dbcs_data_s TEXT__cs_dbcs_gb2312;

/* Sorted by the first value. */
extern const int TEXT__cs_lower_count;
extern const unsigned short TEXT__cs_lower_pairs[][2];
extern const int TEXT__cs_upper_count;
extern const unsigned short TEXT__cs_upper_pairs[][2];
extern const int TEXT__cs_korean_count;
extern const unsigned short TEXT__cs_korean_pairs[][2];

#endif

#ifndef KELP_CLOCK_CLOCK_H
#define KELP_CLOCK_CLOCK_H

/* Dates, clocks and timers.

   Dates are held as date_s. Stored headers carry a packed pair instead: a day number
   (1970-01-01 is 3) and the local time of day in 6-second units. The object manager's save
   audit keeps seconds since 1970 in a 32-bit int, which is why the second counts here stay
   int; the arithmetic behind them is 64-bit, and a value that does not fit is reported as
   the function's "invalid" answer rather than wrapped.

   Parsers answer 0 for a valid date, 1 for a text that parsed but names no valid date, and 2
   when the text has none of the forms. Nothing here raises except the checked assertions, the
   legacy length check and the timers. */

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* Error codes of the timers (raised; there is no decoder table for them). */
#define CLOCK_err_timer_running 760001 /* started while running */
#define CLOCK_err_timer_stopped 760002 /* stopped while stopped */
#define CLOCK_err_invalid_timer 760003 /* no such timer */

/* Never the id of a timer. */
#define CLOCK_invalid_timer_id 65535

ZR_BEGIN_C

/* A calendar date and time of day. A plain value: the object manager keeps it in date
   attributes, so its size and alignment are part of the class layout. */
typedef struct date_s {
  short year;           /* full year; 0 means no date */
  unsigned char month;  /* 0 = January .. 11 = December */
  unsigned char day;    /* 1..31 */
  unsigned char hour;   /* 0..23 */
  unsigned char minute; /* 0..59 */
  unsigned char second; /* 0..59 */
} date_s;

/* The all-zero date. */
extern ZR_EXPORT const date_s null_date;

/* The packed pair of file and part headers, always local time. Read and written field by
   field by the readers; never copied as a structure to a file. */
typedef struct CFI_date_t {
  unsigned date; /* day number: 1970-01-01 is 3 */
  unsigned time; /* (hour * 60 + minute) * 10 + second / 6, 0..14399 */
} CFI_date_t;

/* Current time */

/* Seconds since 1970-01-01 00:00 UTC (32 bits: this wraps in 2038). */
ZR_EXPORT int CLOCK_gmt(void);
ZR_EXPORT void CLOCK_gmt_decoded_time(date_s* date);
ZR_EXPORT void CLOCK_local_decoded_time(date_s* date);
/* Now, local, as a packed pair. */
ZR_EXPORT void CLOCK_ask_zr_comp_time(unsigned* date, unsigned* time);
/* Local time minus UTC, in whole minutes. */
ZR_EXPORT int CLOCK_local_offset(void);
/* *t += n and *t -= n, wrapping at the ends of int. */
ZR_EXPORT void CLOCK_add_time(int* t, int n);
ZR_EXPORT void CLOCK_sub_time(int* t, int n);

/* Conversions */

/* The UTC date of t seconds since 1970; a negative t gives the neutral date (year 0, month 0,
   day 1, 00:00:00). */
ZR_EXPORT date_s CLOCK_time_to_date(int t);
/* Seconds since 1970 of the date taken as UTC; 0 for an invalid date and for a date whose
   seconds do not fit an int. */
ZR_EXPORT int CLOCK_date_to_time(const date_s* date);
/* Packs a date. A year from 0 to 99 is taken within the window of the current year - 49 to
   the current year + 50; a negative year is the current year. With checking on, fields out of
   range are assertion failures; without, a month of 12 or more counts as January and a day
   outside 1..31 as 1. */
ZR_EXPORT void CLOCK_date_to_zr_comp(const date_s* date, unsigned* day_number,
                                     unsigned* time_of_day);
/* Unpacks. Day numbers -684000 (97-04-06) to the last day of 32746 give their date, any other
   the neutral date; a time outside 0..14399 gives 00:00:00. */
ZR_EXPORT void CLOCK_zr_comp_to_date(date_s* date, int day_number, int time_of_day);
/* Moves a date by seconds in the Gregorian calendar, for any year. A date with a field out of
   range, or a result whose year does not fit the date, is left unchanged. */
ZR_EXPORT void CLOCK_date_add_seconds(date_s* date, int seconds);

/* Checks and comparisons */

ZR_EXPORT bool CLOCK_valid_date(const date_s* date);
/* 1 when a is later, -1 when earlier, 0 when equal. */
ZR_EXPORT int CLOCK_compare_dates(const date_s* a, const date_s* b);

/* Formatting */

/* The longest text CLOCK_get_date_string writes, terminator included. */
#define CLOCK_DATE_STRING_SIZE 21

/* "2009/03/15 10:20:30" when numeric, else "15-Mar-2009 10:20:30", into out (at least
   CLOCK_DATE_STRING_SIZE bytes). 1 without writing for an invalid date, or for a year that
   does not fit four characters; else 0. */
ZR_EXPORT int CLOCK_get_date_string(const date_s* date, bool numeric, char* out);
/* A new transient string of 100 bytes (the caller frees it with SM_free): the date formatted
   by strftime as the date part, a blank and the time part.
     date codes: 0 none, 5 "%m/%d/%y", 6 "15-Mar-09", 7 "%m/%d/%Y", 8 "15-Mar-2009",
                 9 "%Y/%m/%d", 10 "%m--%d--%y", 11 "%m--%d--%Y", 13 "%Y-%m-%d", other "%x";
     time codes: 0 none, 2 "%H:%M", 3 "%I:%M %p", 4 and 14 "%H:%M:%S", other "%X";
   12 in either gives "%Y-%m-%dT%H:%M:%S", and 1 in both "%c". */
ZR_EXPORT char* CLOCK_format_date_time(const date_s* date, int time_code, int date_code);
/* A packed pair as two new transient strings by style 1..9 (any other acts as 9); an entry of
   -1 means now for that part. A NULL output is skipped. */
ZR_EXPORT void CLOCK_zr_comp_to_string(const int pair[2], int style, char** date_text,
                                       char** time_text);

/* Parsing */

/* Free-form dates: "2009/3/15 10:20:30", "15-mar-09 10:20", "2009 3 15 10 20 30", ... */
ZR_EXPORT int CLOCK_string_to_date(const char* text, date_s* date);
/* XML Schema dateTime; an offset +hh:mm or -hh:mm is applied so that the result is UTC. When
   date_time is NULL the text is date "T" time (or date alone). */
ZR_EXPORT int CLOCK_xml_dateTime_to_date(const char* date_time, const char* date, const char* time,
                                         date_s* result);
/* "3/15/2009" or "15-MAR-2009" and "10:20" or "10:20 PM" into a packed pair; an empty text is
   now for that part. False, with pair unchanged, when either text does not parse. */
ZR_EXPORT bool CLOCK_string_to_zr_comp(const char* date_text, const char* time_text, int pair[2]);

/* Processor time, in seconds to the millisecond */

ZR_EXPORT void CLOCK_cpu_times(double* user, double* system);
ZR_EXPORT double CLOCK_cpu(void);
ZR_EXPORT double CLOCK_cpu_user(void);

/* Legacy routines for older callers. Months are 1..12 here. */

ZR_EXPORT void clkrd(unsigned* date, unsigned* time);
ZR_EXPORT void clkrc(unsigned pair[2]);
ZR_EXPORT void clkvm(const unsigned char* hour, const unsigned char* minute,
                     const unsigned char* month, const unsigned char* day,
                     const unsigned short* year, unsigned* date, unsigned* time);
/* The year comes back modulo 100. */
ZR_EXPORT void clkmv(const int* date, const int* time, int* hour, int* minute, int* month, int* day,
                     int* year);
/* Writes exactly 10 characters, "mm--dd--yy", and no terminator. */
ZR_EXPORT void clkds(const int* date, char* out);

/* Timers: stop watches of wall-clock and processor time, named by 16-bit ids that are reused
   after deletion. */

typedef enum CLOCK_timer_state_e {
  CLOCK_timer_stopped = 0,
  CLOCK_timer_running = 1,
  CLOCK_timer_free = 2 /* a slot without a timer; never answered */
} CLOCK_timer_state_t;

typedef enum CLOCK_read_timer_opt_e {
  CLOCK_read_timer_read = 0,
  CLOCK_read_timer_stop = 1,  /* read and stop */
  CLOCK_read_timer_delete = 2 /* read, stop and delete */
} CLOCK_read_timer_opt_t;

typedef struct CLOCK_timer_values_s {
  double cpu_time;       /* user + system seconds */
  double child_cpu_time; /* always 0.0 */
  double real_time;      /* wall-clock seconds */
} CLOCK_timer_values_s;

/* Raises an internal error when every id up to 65534 is in use. */
ZR_EXPORT unsigned short CLOCK_create_timer(bool start);
ZR_EXPORT void CLOCK_start_timer(unsigned short id);
ZR_EXPORT void CLOCK_stop_timer(unsigned short id);
ZR_EXPORT void CLOCK_read_timer(unsigned short id, CLOCK_read_timer_opt_t option,
                                CLOCK_timer_values_s* values);
ZR_EXPORT CLOCK_timer_state_t CLOCK_ask_state_of_timer(unsigned short id);
ZR_EXPORT void CLOCK_reset_timer(unsigned short id);
ZR_EXPORT void CLOCK_delete_timer(unsigned short id);
/* Seconds since midnight UTC, with the fraction. */
ZR_EXPORT double CLOCK_get_time_of_day(void);

/* Call records: calls, processor and real time summed per function name. */

typedef struct CLOCK_function_record_s {
  char* name; /* own persistent copy */
  int calls;
  double cpu;
  double real;
} CLOCK_function_record_s;

typedef struct CLOCK_function_record_set_s {
  int n_records;
  CLOCK_function_record_s** records; /* grown 16 entries at a time */
} CLOCK_function_record_set_s;

ZR_EXPORT CLOCK_function_record_set_s* CLOCK_new_function_record_set(void);
/* NULL is ignored. */
ZR_EXPORT void CLOCK_del_function_record_set(CLOCK_function_record_set_s* set);
ZR_EXPORT void CLOCK_add_function_call_record(CLOCK_function_record_set_s* set, const char* name,
                                              double cpu, double real);
ZR_EXPORT void CLOCK_total_function_record_set(const CLOCK_function_record_set_s* set, int* calls,
                                               double* cpu, double* real);
/* Writes the records with the largest real times (at most top; none when top < 1) and the
   totals to the system log. */
ZR_EXPORT void CLOCK_print_real_time_report(const CLOCK_function_record_set_s* set, int top,
                                            const char* title);

/* Inside the library only. */

/* Pins "now" for every calendar reading of this module (NULL goes back to the clock). */
void CLOCK__set_now(const long long* seconds_since_1970);
long long CLOCK__now(void);
/* A year 0..99 within the window around the current local year. */
int CLOCK__window_year(int two_digit_year);
/* Processor seconds of a rusage time, cut to milliseconds. */
double CLOCK__cpu_seconds(long long seconds, long long microseconds);
/* Lowers the number of usable timer ids (65535 by default). */
void CLOCK__set_timer_id_limit(unsigned limit);
/* Slots in the timer table, 0 when it is freed. */
int CLOCK__ask_timer_slots(void);

ZR_END_C

#endif

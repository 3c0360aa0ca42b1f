// The command programs' option parser. Its rules differ from the C library's getopt: an
// option's argument is always the next word, a word without a leading '-' is an error, and the
// colons of the option string both mark letters that take an argument and divide the letters
// into groups; one word may only bundle letters of one group.
#ifndef GVS_OPT_H
#define GVS_OPT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The argument of the option just returned, or null. */
extern char* GVS_optarg;

/* The next option letter; -1 when no words are left, when a bundle goes on with a letter of
   another group, or at a word made only of '-' (the end of the options); '?' after an error
   message on standard output. The position persists between calls: one command line per
   process, unless GVS_getopt_reset is called. */
int GVS_getopt(int argc, char* const argv[], const char* options);

/* Starts again at the first word (for tests and programs that parse a second command line). */
void GVS_getopt_reset(void);

#ifdef __cplusplus
}
#endif

#endif

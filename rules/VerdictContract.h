// The verdict contract between a board and the line server: how long the board waits, how often it asks, and so how
// long the server may take. One definition, for the board's poster and the server alike.
//
// A board posts its line and waits at most LINE_SERVER_ANSWER_MS for the answer; with no answer,
// or a 5xx one, it asks again LINE_SERVER_RETRY_PAUSE_MS later, at most LINE_SERVER_ATTEMPTS
// times and LINE_SERVER_TOTAL_MS in all, then fails. The server judges and commits a post within
// LINE_SERVER_ANSWER_MS of taking it, or rolls it back and answers 503: it never keeps a verdict
// the board did not get, and the board's retry is judged afresh. A line the server has stored
// already is answered with the verdict it got then, so a retry never doubles a line.
//
// Freestanding: compiled into the board's image and into the host's records tool alike.
#pragma once

#include <stddef.h>

constexpr size_t LINE_SERVER_ANSWER_MS = 2000;
constexpr size_t LINE_SERVER_RETRY_PAUSE_MS = 500;
constexpr size_t LINE_SERVER_TOTAL_MS = 6000;
constexpr size_t LINE_SERVER_ATTEMPTS = 5;
static_assert(LINE_SERVER_ANSWER_MS * 2 + LINE_SERVER_RETRY_PAUSE_MS <= LINE_SERVER_TOTAL_MS,
              "a board gets at least a second full attempt after a silent first one");

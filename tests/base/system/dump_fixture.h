// Dumps print local times in the locale's form: both are pinned for golden text, and a dump
// is captured into a string.
#ifndef GVB_TEST_DUMP_FIXTURE_H
#define GVB_TEST_DUMP_FIXTURE_H

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::setlocale(LC_ALL, "C");
  }
  static std::string capture(const std::function<void(FILE*)>& dump) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    dump(stream);
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
  }
};

#endif

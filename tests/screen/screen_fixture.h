// The window system over the in-memory video surface, brought up once per
// test program with the presenter printing nowhere, and put back to an empty
// screen before every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/presenter.h"
#include "platform/video_memory.h"
#include "screen/video.h"
#include "screen/window.h"

class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::FILE* sink = std::fopen("/dev/null", "w");
        presenter_start_headless(sink);
        win_init();
    }

    void SetUp() override {
        while (top_window != nullptr) {
            Window* w = top_window;
            win_close(&w);
        }
        restore_from_background = 1;
        attr_table = &identity_table;
        snow_flag = 0;
        vid_fill_cells(4000, background_char, background_attr, background_buffer);
        vid_fill_cells(4000, background_char, background_attr, video_surface());
    }

    void TearDown() override {
        attr_table = &identity_table;
        snow_flag = 0;
    }

    static const std::uint8_t* cell(const std::uint8_t* surface, int column, int row,
                                    int width = 80) {
        return surface + ((row - 1) * width + (column - 1)) * 2;
    }
    static std::uint8_t ch_at(const std::uint8_t* surface, int column, int row, int width = 80) {
        return cell(surface, column, row, width)[0];
    }
    static std::uint8_t attr_at(const std::uint8_t* surface, int column, int row,
                                int width = 80) {
        return cell(surface, column, row, width)[1];
    }
    // The characters of count cells along a row of the video surface.
    static std::string screen_text(int column, int row, int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(ch_at(video_surface(), column + i, row)));
        return s;
    }
    static std::string screen_column(int column, int row, int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(ch_at(video_surface(), column, row + i)));
        return s;
    }
    static std::vector<std::uint8_t> snapshot(const std::uint8_t* surface) {
        return std::vector<std::uint8_t>(surface, surface + screen_byte_limit);
    }
    // Paints a recognisable desktop: every cell its own character and colour.
    static void desktop_pattern() {
        std::uint8_t* v = video_surface();
        for (int i = 0; i < 4000; ++i) {
            const auto ch = static_cast<std::uint8_t>('A' + i % 26);
            const auto attr = static_cast<std::uint8_t>(0x01 + i % 0x70);
            v[i * 2] = background_buffer[i * 2] = ch;
            v[i * 2 + 1] = background_buffer[i * 2 + 1] = attr;
        }
    }
};

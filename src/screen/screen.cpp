#include "screen.h"

#include <algorithm>

#include "painter.h"

screenModel::screenModel(int cols, int rows, size_t keep)
    : t_(std::clamp(cols, 1, screenMaxCols), std::clamp(rows, 1, screenMaxRows), keep) {}

void screenModel::resize(int cols, int rows) {
    t_.resize(std::clamp(cols, 1, screenMaxCols), std::clamp(rows, 1, screenMaxRows));
}

std::string screenModel::paint() const {
    return paintScreen(t_);
}

std::string screenModel::paintHistory(size_t lines) const {
    return ::paintHistory(t_, lines);
}

std::string screenModel::paintView(int top, int cols, int rows) const {
    return ::paintView(t_, top, cols, rows);
}

std::string screenModel::paintRows(int from, int to) const {
    return paintScreenRows(t_, from, to);
}

std::string screenModel::snapshot(size_t lines) const {
    return snapshotOf(t_, lines);
}

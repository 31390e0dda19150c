// The page and icon compiled into the launcher (generated from the built page and icons/).
#pragma once

#include "shell/core/assets.hpp"
#include "shell/core/context.hpp"

namespace shell::embedded {

const assets::Table& table();
Icon icon();

}  // namespace shell::embedded

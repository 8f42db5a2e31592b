#pragma once
// The built front end (web/build), generated into the program at build time.

#include "shell/assets.hpp"

const vorlix::shell::AssetTable& embedded_pages();

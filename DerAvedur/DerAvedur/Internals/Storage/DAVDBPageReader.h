#pragma once
// The store's page-by-page reader of damaged files, shared with the colour library.

#include "Platform/Foundation/SQLitePageReader.h"

using DAVDBPageReader = Foundation::SQLitePageReader;
using DAVDBPageRow = Foundation::SQLitePageRow;

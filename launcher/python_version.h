// The oldest Python the application server runs under: the version probe compares with it and
// the user is told it. Literals, so that both texts are joined from them at compile time.
#pragma once

#define QM_PYTHON_MAJOR "3"
#define QM_PYTHON_MINOR "10"

#include "cloudbuild/connection.h"

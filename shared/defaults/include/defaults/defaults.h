#pragma once

// Everything of the stored objects component.
#include "defaults/experiment.h"
#include "defaults/message.h"
#include "defaults/object_storage.h"
#include "defaults/properties.h"

#pragma once

// The whole of the equalization layer, for a front end that uses all of it.

#include "Batch.h"
#include "CardMap.h"
#include "Correction.h"
#include "MasterCard.h"
#include "OutputName.h"
#include "Pipeline.h"
#include "Preview.h"
#include "ResultPreview.h"
#include "ToneMap.h"
#include "WhiteCard.h"
#include "base/Messages.h"
#include "tiff/StripRule.h"

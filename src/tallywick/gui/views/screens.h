// The six screens of the main window, in tab order: ledger, packs, live feed, history, totals,
// pending debts. Each rebuilds itself from the store on refresh(); the ledger, live, history and totals
// screens also follow the window's session filter.
#pragma once

#include "tallywick/gui/views/fights.h"
#include "tallywick/gui/views/ledger.h"
#include "tallywick/gui/views/live.h"
#include "tallywick/gui/views/packs.h"
#include "tallywick/gui/views/pending.h"
#include "tallywick/gui/views/screen.h"
#include "tallywick/gui/views/totals.h"

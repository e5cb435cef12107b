// The basic settings dialog.
#pragma once

-- Runs inside Ardour's headless Lua session runner (ardour7-lua): makes the session that
-- ardour_gui_test.sh then opens in Ardour's own window: one record-armed track with the
-- plug-in (VST3 or LV2), saved and closed.
--
-- Environment:
--   TOLVO_FORMAT        vst3 or lv2
--   TOLVO_LV2_URI       the LV2 plug-in's URI
--   TOLVO_SESSION_DIR   an empty folder for the session
--   TOLVO_E2E_DIR       this folder (for ardour_common.lua)
--
-- Prints "gui-session: ready" when the session is saved.

local tolvo = dofile (os.getenv ("TOLVO_E2E_DIR") .. "/ardour_common.lua")
local format = os.getenv ("TOLVO_FORMAT")
local sessionDir = os.getenv ("TOLVO_SESSION_DIR")

local function fail (text)
	io.stdout:write ("gui-session: FAIL " .. text .. "\n")
	io.stdout:flush ()
end

if not tolvo.useDummyBackend () then return fail ("no Dummy audio backend") end
if create_session (sessionDir, "tolvo-gui", 48000) == nil then return fail ("session not created") end

local track = tolvo.newTrack ("Vocals")
local proc = tolvo.newPlugin (format)
if proc:isnil () then close_session (); return fail ("Ardour does not find the plug-in as " .. format) end
if track:add_processor_by_index (proc, 0, nil, true) ~= 0 then close_session (); return fail ("plug-in not inserted") end
proc = nil

-- Arming is applied by the process thread: wait for it, so that the saved session has it.
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
local since = ARDOUR.LuaAPI.monotonic_time ()
while track:rec_enable_control ():get_value () < 1 and ARDOUR.LuaAPI.monotonic_time () - since < 3000000 do
	ARDOUR.LuaAPI.usleep (20000)
end
if track:rec_enable_control ():get_value () < 1 then close_session (); return fail ("track not armed") end

Session:save_state ("", false, false, false, false, false)
close_session ()
io.stdout:write ("gui-session: ready\n")

-- Runs inside Ardour's headless Lua session runner (ardour7-lua) on the DAW host of a
-- simulated studio network: a record-armed track with the VST3 plug-in, and then whatever
-- the conductor (studio_network.py) asks for, one word a line in a command file:
--   record   arm the session and roll: a take, for as long as the conductor likes
--   stop     stop the transport
--   quit     close the session and leave
-- Each word done is answered in the events file ("<n> <word> ok" or "<n> <word> failed:
-- <why>"), so the conductor times the lamps' logs from the moment Ardour really did it.
-- The checks of what the lamps heard are the conductor's.
--
-- Environment:
--   TOLVO_SESSION_DIR  an empty folder for the session
--   TOLVO_COMMANDS     the command file (appended to by the conductor)
--   TOLVO_EVENTS       the events file this script appends to
--   TOLVO_MAX_SECONDS  leave after this long whatever happens (a conductor that died)
--   TOLVO_E2E_DIR      this folder (for ardour_common.lua)

local tolvo = dofile (os.getenv ("TOLVO_E2E_DIR") .. "/ardour_common.lua")
local nowMs, sleepMs = tolvo.nowMs, tolvo.sleepMs
local commands = os.getenv ("TOLVO_COMMANDS")
local events = os.getenv ("TOLVO_EVENTS")
local maxMs = (tonumber (os.getenv ("TOLVO_MAX_SECONDS") or "") or 300) * 1000

local count = 0
local function answer (text)
	count = count + 1
	local f = io.open (events, "a")
	f:write (string.format ("%d %s\n", count, text))
	f:close ()
end

if not tolvo.useDummyBackend () then
	answer ("setup failed: no Dummy backend")
	return
end
if create_session (os.getenv ("TOLVO_SESSION_DIR"), "tolvo-studio", 48000) == nil then
	answer ("setup failed: no session")
	return
end

tolvo.newTrack ("Vocals")
local track = Session:route_by_name ("Vocals"):to_track ()
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
local proc = tolvo.newPlugin ("vst3")
if proc:isnil () then
	answer ("setup failed: Ardour does not find the VST3 plug-in")
	close_session ()
	return
end
if track:add_processor_by_index (proc, 0, nil, true) ~= 0 then
	answer ("setup failed: the plug-in could not be inserted")
	close_session ()
	return
end

local armedAt = nowMs ()
while track:rec_enable_control ():get_value () < 1 and nowMs () - armedAt < 3000 do sleepMs (20) end
answer (track:rec_enable_control ():get_value () == 1 and "setup ok" or "setup failed: the track is not armed")

-- Waits up to 3 s for the transport to reach what was asked.
local function settle (done)
	local from = nowMs ()
	while not done () and nowMs () - from < 3000 do sleepMs (5) end
	return done ()
end

local newCommands = tolvo.commands (commands)
local started = nowMs ()
local quit = false
while not quit and nowMs () - started < maxMs do
	for _, line in ipairs (newCommands ()) do
		if line == "record" then
			Session:maybe_enable_record (false)
			Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
			answer (settle (function () return Session:actively_recording () end)
				and "record ok" or "record failed: Ardour is not recording")
		elseif line == "stop" then
			Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
			answer (settle (function () return Session:transport_stopped () end)
				and "stop ok" or "stop failed: the transport still rolls")
		elseif line == "quit" then
			quit = true
		end
	end
	if not quit then sleepMs (10) end
end

-- Lua lets go of the instance first, so that closing the session destroys it.
proc, track = nil, nil
collectgarbage ()
close_session ()
answer ("quit ok")

-- Shared by the sessions run in Ardour's headless Lua session runner (ardour7-lua): a
-- session on the backend that needs no sound card, a track, and the plug-in as Ardour
-- finds it. Loaded with dofile from TOLVO_E2E_DIR.

local M = {}

-- The commands a driver appends to a file, one a line: each call returns the lines that
-- arrived complete since the last call (none when the file is not there yet).
function M.commands (path)
	local offset = 0
	return function ()
		local f = io.open (path, "r")
		local chunk = ""
		if f then
			f:seek ("set", offset)
			chunk = f:read ("a") or ""
			f:close ()
		end
		local lines = {}
		for line in chunk:gmatch ("([^\n]*)\n") do
			offset = offset + #line + 1
			lines[#lines + 1] = line
		end
		return lines
	end
end

-- The session's verdicts, one line each behind the prefix, and a last line
-- "<prefix>: N passed, M failed" that the driver script reads.
function M.report (prefix)
	local passed, failed = 0, 0
	local r = {}

	function r.say (text)
		io.stdout:write (prefix .. ": " .. text .. "\n")
		io.stdout:flush ()
	end

	function r.check (ok, text)
		if ok then
			passed = passed + 1
			r.say ("ok    " .. text)
		else
			failed = failed + 1
			r.say ("FAIL  " .. text)
		end
		return ok
	end

	function r.finish ()
		r.say (string.format ("%d passed, %d failed", passed, failed))
	end

	return r
end

function M.nowMs ()
	return ARDOUR.LuaAPI.monotonic_time () / 1000
end

function M.sleepMs (ms)
	ARDOUR.LuaAPI.usleep (math.floor (ms * 1000))
end

-- Release builds of Ardour hide the backend that needs no sound card.
function M.useDummyBackend ()
	ARDOUR.config ():set_hide_dummy_backend (false)
	return AudioEngine:set_backend ("None (Dummy)", "", "") ~= nil
end

-- What it returns points into the list Ardour made the track in: good until the next
-- collectgarbage (), after which a script that still needs the track asks the session
-- for it by name.
function M.newTrack (name)
	return Session:new_audio_track (1, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
	                                ARDOUR.TrackMode.Normal, true):front ()
end

-- The plug-in as Ardour lists it: the VST3 by name, the LV2 by its URI (TOLVO_LV2_URI).
function M.newPlugin (format)
	if format == "vst3" then
		return ARDOUR.LuaAPI.new_plugin (Session, "Tolvo Recording Light", ARDOUR.PluginType.VST3, "")
	end
	return ARDOUR.LuaAPI.new_plugin (Session, os.getenv ("TOLVO_LV2_URI"), ARDOUR.PluginType.LV2, "")
end

return M

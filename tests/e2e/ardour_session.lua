-- Runs inside Ardour's headless Lua session runner (ardour7-lua) for ardour_driver.py: sets
-- up a session with a record-armed track holding the plug-in and a switched-off track with a
-- second instance, then does what the driver asks, one command a line in a command file, and
-- marks the moment it did each thing. It checks nothing: the driver reads the lamp and judges.
--
-- Marks, one a line in the marks file: "MARK <name> <ms> [<what Ardour said>]", <ms> on the
-- monotonic clock (Python's time.monotonic () in ms), taken just before the step.
--
-- Setup marks: backend, session, plugin, inserted, idle-instance, idle-off, switch, armed,
-- then "ready" (or "gave-up" when a step without which nothing can run failed).
--
-- Commands (each answered by a mark of its own name):
--   roll, stop          the transport
--   record              arm the session and roll
--   recording?          whether Ardour records ("yes" or "no")
--   end-take            the take ends, the transport rolling on ("ok" or "failed: ...")
--   bypass, unbypass    the mixer strip's switch; answered with what the insert reports
--   switch-on, switch-off   the plug-in's manual switch, as the host's parameter
--   remove              the plug-in taken off its track and let go
--   new-instance        a new instance on the armed track; the session saved
--   save                the session saved
--   child <file> <cmd>  a child process of Ardour's own, as a host's plug-in scan is one: the
--                       shell command runs in the background, its process id written to <file>
--   export <folder>     the session exported: first "export-range" with the end sample, then
--                       "export" with "<true|false> <ms>"
--   close               the session closed (its instances destroyed), then "closed"
--   quit                the end (after close: the process lives on until then, as what it
--                       sends while going away is judged)
--   leave               the end without closing the session (after an export)
--
-- Environment:
--   TOLVO_FORMAT       "vst3" or "lv2"
--   TOLVO_SESSION_DIR  an empty folder for the session
--   TOLVO_LV2_URI      the plug-in's LV2 URI (LV2 only)
--   TOLVO_COMMANDS     the command file (appended to by the driver)
--   TOLVO_MARKS        the marks file this script appends to
--   TOLVO_MAX_SECONDS  leave after this long whatever happens (a driver that died)
--   TOLVO_E2E_DIR      this folder (for ardour_common.lua)

local tolvo = dofile (os.getenv ("TOLVO_E2E_DIR") .. "/ardour_common.lua")
local format = os.getenv ("TOLVO_FORMAT")
local nowMs, sleepMs = tolvo.nowMs, tolvo.sleepMs
local commands = os.getenv ("TOLVO_COMMANDS")
local marks = os.getenv ("TOLVO_MARKS")
local maxMs = (tonumber (os.getenv ("TOLVO_MAX_SECONDS") or "") or 240) * 1000

local function mark (name, at, detail)
	local f = io.open (marks, "a")
	f:write (string.format ("MARK %s %.1f%s\n", name, at or nowMs (), detail and " " .. detail or ""))
	f:close ()
end

local function yesNo (b) return b and "yes" or "no" end

local t = nowMs ()
local backend = tolvo.useDummyBackend ()
mark ("backend", t, yesNo (backend))
if not backend then mark ("gave-up") return end
t = nowMs ()
local created = create_session (os.getenv ("TOLVO_SESSION_DIR"), "tolvo-e2e", 48000) ~= nil
mark ("session", t, yesNo (created))
if not created then mark ("gave-up") return end

-- What newTrack returns points into the list Ardour made the track in, and the collector
-- frees that list: the script holds the session's own route instead, and lets it go (with
-- every instance it holds) before the session closes, so that closing destroys them.
tolvo.newTrack ("Vocals")
local track = Session:route_by_name ("Vocals"):to_track ()
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)

local proc = tolvo.newPlugin (format)
mark ("plugin", nil, yesNo (not proc:isnil ()))
t = nowMs ()
local inserted = not proc:isnil () and track:add_processor_by_index (proc, 0, nil, true) == 0
mark ("inserted", t, yesNo (inserted))
if not inserted then
	close_session ()
	mark ("gave-up")
	return
end

-- A second instance on a track that is switched off: the host never runs its audio, as with
-- an unused track or a project in the background.
tolvo.newTrack ("Idle")
local idleTrack = Session:route_by_name ("Idle"):to_track ()
local idleProc = tolvo.newPlugin (format)
mark ("idle-instance", nil, yesNo (not idleProc:isnil () and idleTrack:add_processor_by_index (idleProc, 0, nil, true) == 0))
idleTrack:set_active (false, nil)
mark ("idle-off", nil, yesNo (not idleTrack:active ()))

local function closeSession ()
	proc, idleProc, track, idleTrack = nil, nil, nil, nil
	collectgarbage ()
	close_session ()
end

-- The manual switch: a VST3 parameter, or under LV2 a patch property, whose control Ardour
-- keys by the URID it mapped for the property's URI. Neither number is known up front.
local function findManualSwitch ()
	local automatable = proc:to_insert ():to_automatable ()
	if format == "vst3" then
		local plugin = proc:to_insert ():plugin (0)
		for i = 0, plugin:parameter_count () - 1 do
			if plugin:parameter_label (i) == "On" then
				return automatable:automation_control (Evoral.Parameter (ARDOUR.AutomationType.PluginAutomation, 0, i), false)
			end
		end
	else
		local pluginPropertyAutomation = ARDOUR.AutomationType.PluginAutomation + 1   -- not exported to Lua
		for urid = 1, 4096 do
			local c = automatable:automation_control (Evoral.Parameter (pluginPropertyAutomation, 0, urid), false)
			if not c:isnil () and c:name ():find (":manualOn$") then return c end
		end
	end
	return nil
end

local manualSwitch = findManualSwitch ()
mark ("switch", nil, yesNo (manualSwitch ~= nil))
if manualSwitch == nil then
	closeSession ()
	mark ("gave-up")
	return
end

local armedAt = nowMs ()
while track:rec_enable_control ():get_value () < 1 and nowMs () - armedAt < 3000 do sleepMs (20) end
mark ("armed", nil, yesNo (track:rec_enable_control ():get_value () == 1))
mark ("ready")

-- Asked of the insert, so a switch that did not take cannot pass for one.
local function insertState ()
	local asked, enabled = pcall (function () return proc:to_insert ():enabled () end)
	if not asked then return "nothing: " .. tostring (enabled) end
	return enabled and "enabled" or "disabled"
end

local steps = {
	["roll"] = function () Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI) end,
	["stop"] = function () Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI) end,
	["recording?"] = function () return yesNo (Session:actively_recording ()) end,
	["end-take"] = function ()
		local ok, why = pcall (function () Session:disable_record (false, false) end)
		return ok and "ok" or "failed: " .. tostring (why)
	end,
	["bypass"] = function () proc:to_insert ():enable (false) return insertState () end,
	["unbypass"] = function () proc:to_insert ():enable (true) return insertState () end,
	["switch-on"] = function () manualSwitch:set_value (1, PBD.GroupControlDisposition.NoGroup) end,
	["switch-off"] = function () manualSwitch:set_value (0, PBD.GroupControlDisposition.NoGroup) end,
	["remove"] = function ()
		track:remove_processor (proc, nil, true)
		manualSwitch, proc = nil, nil
		collectgarbage ()
	end,
	["new-instance"] = function ()
		-- An instance Lua still held would outlive the session's closing: none is kept.
		local p = tolvo.newPlugin (format)
		local ok = not p:isnil () and track:add_processor_by_index (p, 0, nil, true) == 0
		p = nil
		Session:save_state ("", false, false, false, false, false)
		return yesNo (ok)
	end,
	["save"] = function () Session:save_state ("", false, false, false, false, false) end,
}

-- os.execute forks and executes a shell: what Ardour's own children inherit, it inherits.
local function child (argument)
	local file, command = argument:match ("^(%S+)%s+(.+)$")
	if not file then return "no command" end
	return yesNo (os.execute ("(" .. command .. ") </dev/null >/dev/null 2>&1 & echo $! > " .. file))
end

-- The exporter is never released: Ardour 7.3 frees an exporter's port channels twice when
-- it is destroyed (an abort in PortExportChannel's destructor, seen under gdb), and the run
-- leaves without closing the session after it.
local exporter = nil
local function export (folder)
	local endSample = Session:current_end_sample ()
	mark ("export-range", nil, tostring (endSample))
	exporter = Session:simple_export ()
	exporter:set_folder (folder)
	exporter:set_name ("tolvo-export")
	exporter:set_range (0, endSample)
	local t0 = nowMs ()
	local exported = exporter:run_export ()
	return t0, string.format ("%s %.1f", tostring (exported == true), nowMs () - t0)
end

-- The record start is marked once the session is armed: the roll is the step that is timed.
local function record ()
	Session:maybe_enable_record (false)
	local t0 = nowMs ()
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	return t0
end

local newCommands = tolvo.commands (commands)
local started = nowMs ()
while nowMs () - started < maxMs do
	for _, line in ipairs (newCommands ()) do
		local word, argument = line:match ("^(%S+)%s*(.-)$")
		if word == "record" then
			mark ("record", record ())
		elseif word == "child" then
			t = nowMs ()
			mark ("child", t, child (argument))
		elseif word == "export" then
			local t0, detail = export (argument)
			mark ("export", t0, detail)
		elseif word == "close" then
			t = nowMs ()
			mark ("close", t)
			closeSession ()
			mark ("closed")
		elseif word == "quit" then
			mark ("quit")
			return
		elseif word == "leave" then
			mark ("leave")
			-- Leaving tears down Ardour's globals; its engine thread must not run meanwhile (it
			-- reads the tempo map for the VST3 on every cycle: seen under gdb dying there).
			AudioEngine:stop (false)
			os.exit (0)
		elseif steps[word] then
			t = nowMs ()
			mark (word, t, steps[word] ())
		else
			mark ("unknown", nil, line)
		end
	end
	sleepMs (10)
end
mark ("timed-out")
if track then closeSession () end

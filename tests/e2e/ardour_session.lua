-- Runs inside Ardour's headless Lua session runner (ardour7-lua): builds a session with a
-- record-armed track and the plug-in, and a switched-off track with a second instance,
-- then plays, stops, records for 12 s (with a plug-in scan in between), stops, flips the
-- manual switch and removes the plug-in. After each step it watches the simulated lamp's log
-- grow and checks the lamp state it received, timing each change from the step.
--
-- The plain run (TOLVO_SCENARIO=plain) does more: the take, some 16 s, has Ardour frozen
-- whole for 2.5 s and then the plug-in switched off for 2 s (REC must hold through both);
-- and at the end a new instance records a take and the session is closed in the middle of
-- it while the lamp loses the first OFF: a repeated OFF must darken it.
--
-- The export run (TOLVO_EXPORT_DIR set) exports the session after the take instead (offline,
-- faster than real time: the lamp must stay dark) and ends there.
--
-- Environment:
--   TOLVO_FORMAT       "vst3" or "lv2"
--   TOLVO_LAMP_LOG     the log of a lamp-sim started with --no-color
--   TOLVO_SESSION_DIR  an empty folder for the session
--   TOLVO_LV2_URI      the plug-in's LV2 URI (LV2 only)
--   TOLVO_SCAN_TRIGGER a file to create when the driver should run the VST3 scanner
--   TOLVO_DROP_TRIGGER optional: a file to create when the driver should drop the lamp's network
--   TOLVO_STALL_LOG    optional: the stalls of the machine, as stall_watch.py writes them
--   TOLVO_FREEZE_TRIGGER optional: a file to create when the driver should freeze Ardour mid-take
--   TOLVO_SCENARIO     optional: "plain" switches the plug-in off mid-take
--   TOLVO_EXPORT_DIR   optional: an empty folder; the session is exported into it after the
--                      take, and the run ends with that
--   TOLVO_LOSE_TRIGGER optional: a file to create when the driver should make the lamp lose
--                      its next OFF (lamp-sim --lose-off-on-signal); the session is then
--                      closed mid-take
--   TOLVO_RECORD_STARTS  optional: time this many record starts (a measurement)
--   TOLVO_E2E_DIR      this folder (for ardour_common.lua)
--
-- Ends with a line "ardour-e2e: N passed, M failed"; the driver script reads it.

local tolvo = dofile (os.getenv ("TOLVO_E2E_DIR") .. "/ardour_common.lua")
local format = os.getenv ("TOLVO_FORMAT")
local lampLog = os.getenv ("TOLVO_LAMP_LOG")
local sessionDir = os.getenv ("TOLVO_SESSION_DIR")

local scenario = os.getenv ("TOLVO_SCENARIO") or ""

local report = tolvo.report ("ardour-e2e")
local say, check, finish = report.say, report.check, report.finish
local nowMs, sleepMs = tolvo.nowMs, tolvo.sleepMs

--------------------------------------------------------------------------------
-- The lamp's log, read as it grows. lamp-sim writes one line per datagram, e.g.
--   "12:00:01.234  :4300  PLAY  from 192.168.4.1:40000"
--   "12:00:01.100  :4212  PING  -> TOLVO_IP:192.168.4.1  from 192.168.4.1:40000"

local logOffset = 0
local lampLight = "OFF"   -- what the lamp shows, as far as the log has been read
local simNotes = {}       -- the simulator's own lines ("lamp-sim: armed: ...", "lamp-sim: lost on purpose: ...")

local function readLampLines ()
	local lines = {}
	local f = io.open (lampLog, "r")
	if not f then return lines end
	f:seek ("set", logOffset)
	local chunk = f:read ("a") or ""
	f:close ()
	-- Only whole lines: a line still being written is read on the next call.
	local consumed = 0
	for line in chunk:gmatch ("([^\n]*)\n") do
		consumed = consumed + #line + 1
		lines[#lines + 1] = line
	end
	logOffset = logOffset + consumed
	return lines
end

-- Splits a line into its local port and message; the message of a state is REC, PLAY or OFF.
local function parseLine (line)
	local port, message = line:match ("^%S+%s+:(%d+)%s+(.-)%s+from%s")
	if not port then return nil end
	return tonumber (port), message
end

-- The lamp's own arrival time of a line, in ms of its day: repeats are timed by the lamp.
local function lineMs (line)
	local h, m, s, ms = line:match ("^(%d+):(%d+):(%d+)%.(%d+)")
	if not h then return nil end
	return ((tonumber (h) * 60 + tonumber (m)) * 60 + tonumber (s)) * 1000 + tonumber (ms)
end

-- Every change of the lamp's state, in order (repeats folded), and the arrival times of
-- each state's datagrams; a stretch of the run is checked as a whole from these.
local changes = {}
local lastStateMs = nil
local repeatGaps = {}

local statePort = 4300

-- How long the machine ran nothing at all between two times (stall_watch.py's log), on the
-- monotonic clock of nowMs or on the lamp log's clock: a datagram may be that much late
-- without the plug-in being at fault.
local monoClock, lampClock = 1, 3
local stallLog = os.getenv ("TOLVO_STALL_LOG")

local function stalledMs (clock, fromMs, toMs)
	local f = stallLog and stallLog ~= "" and io.open (stallLog, "r")
	if not f then return 0 end
	local total = 0
	for line in f:lines () do
		local v = {}
		for n in line:gmatch ("%d+") do v[#v + 1] = tonumber (n) end
		-- A line still being written has fewer numbers and is left for the next read.
		if #v == 4 then
			total = total + math.max (0, math.min (v[clock + 1], toMs) - math.max (v[clock], fromMs))
		end
	end
	f:close ()
	return math.floor (total)
end

-- Asks the driver for something by creating its trigger file.
local function pull (trigger, word)
	local f = io.open (trigger, "w")
	if f then f:write (word .. "\n") f:close () end
end

-- Reads the log until a line satisfies wanted(port, message) or the deadline passes;
-- every state seen on the way goes to seen(). A line of the simulator's own is kept in
-- simNotes and comes to wanted as (nil, line). Returns the milliseconds it took, or nil.
local function waitForLamp (startMs, timeoutMs, wanted, seen)
	while true do
		for _, line in ipairs (readLampLines ()) do
			local port, message = parseLine (line)
			if not port and line:find ("^lamp%-sim: ") then
				say ("lamp  " .. line)
				simNotes[#simNotes + 1] = line
				if wanted (nil, line) then
					return nowMs () - startMs
				end
			end
			if port then
				say ("lamp  " .. line)
				if port == statePort and (message == "REC" or message == "PLAY" or message == "OFF") then
					if seen then seen (message) end
					local at = lineMs (line)
					if message == lampLight and at and lastStateMs then
						repeatGaps[#repeatGaps + 1] = { from = lastStateMs, to = at }
					end
					if message ~= changes[#changes] then changes[#changes + 1] = message end
					lastStateMs = at
					lampLight = message
				end
				if wanted (port, message) then
					return nowMs () - startMs
				end
			end
		end
		if nowMs () - startMs > timeoutMs then return nil end
		sleepMs (10)
	end
end

-- Checks that, after a step taken at startMs, the lamp changes to `want` within boundMs
-- (its previous state may be repeated before that, as the plug-in repeats it every 5 s),
-- and then shows nothing else for holdMs.
local function expectLamp (step, startMs, want, holdMs, boundMs)
	local before = lampLight
	local stray = nil
	boundMs = boundMs or 4000
	local delay = waitForLamp (startMs, math.max (4000, boundMs + 1000),
		function (port, message) return port == statePort and message == want end,
		function (message) if message ~= want and message ~= before then stray = stray or message end end)
	local stalled = delay and stalledMs (monoClock, startMs, startMs + delay) or 0

	if not check (delay ~= nil and stray == nil and delay - stalled <= boundMs,
			string.format ("%s: lamp shows %s%s (at most %d ms)", step, want,
				delay and string.format (" after %d ms%s", math.floor (delay + 0.5),
					stalled > 0 and string.format (", %d ms of it a stall", stalled) or "")
					or " (never arrived" .. (stray and ", got " .. stray or "") .. ")", boundMs)) then
		return false
	end

	-- Anything but a repeat of the wanted state while holding is a fault.
	local heldSince = nowMs ()
	local other = nil
	waitForLamp (heldSince, holdMs, function () return false end,
		function (message) if message ~= want then other = other or message end end)
	return check (other == nil, string.format ("%s: lamp stays %s for %d ms%s", step, want, holdMs,
		other and " (changed to " .. other .. ")" or ""))
end

-- For a step that must not change the lamp: only repeats of the current state (or of
-- `want`, when given) may arrive.
local function expectNoChange (step, holdMs, want)
	want = want or lampLight
	local other = nil
	waitForLamp (nowMs (), holdMs, function () return false end,
		function (message) if message ~= want then other = other or message end end)
	return check (other == nil, string.format ("%s: lamp stays %s for %d ms%s", step, want, holdMs,
		other and " (changed to " .. other .. ")" or ""))
end

--------------------------------------------------------------------------------

if format ~= "vst3" and format ~= "lv2" then
	check (false, "TOLVO_FORMAT must be vst3 or lv2")
	finish ()
	return
end

if not check (tolvo.useDummyBackend (), "Dummy audio backend selected")
	or not check (create_session (sessionDir, "tolvo-e2e", 48000) ~= nil, "session created") then
	finish ()
	return
end

-- What newTrack returns points into the list Ardour made the track in, and the collector
-- frees that list: the script holds the session's own route instead, and lets it go (with
-- every instance it holds) before the session closes, so that closing destroys them.
tolvo.newTrack ("Vocals")
local track = Session:route_by_name ("Vocals"):to_track ()
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)

local proc = tolvo.newPlugin (format)

if not check (not proc:isnil (), "plug-in found by Ardour as " .. format)
	or not check (track:add_processor_by_index (proc, 0, nil, true) == 0, "plug-in inserted on the track") then
	close_session ()
	finish ()
	return
end
local inserted = nowMs ()

-- A second instance on a track that is switched off: the host never runs its audio, as with
-- an unused track or a project in the background. It must never touch the lamp.
tolvo.newTrack ("Idle")
local idleTrack = Session:route_by_name ("Idle"):to_track ()
local idleProc = tolvo.newPlugin (format)
check (not idleProc:isnil () and idleTrack:add_processor_by_index (idleProc, 0, nil, true) == 0,
	"second instance inserted on a second track")
idleTrack:set_active (false, nil)
check (not idleTrack:active (), "second track switched off")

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
if not check (manualSwitch ~= nil, "manual switch found among the plug-in's controls") then
	closeSession ()
	finish ()
	return
end

local function setManualSwitch (on)
	manualSwitch:set_value (on and 1 or 0, PBD.GroupControlDisposition.NoGroup)
end

local armedAt = nowMs ()
while track:rec_enable_control ():get_value () < 1 and nowMs () - armedAt < 3000 do sleepMs (20) end
check (track:rec_enable_control ():get_value () == 1, "track record-armed")

-- Discovery: with no lamp known, the plug-in probes the setup address; the lamp answers
-- with its address, and on connect the plug-in asks for brightness, mode and studio.
-- Where the lamp also announces itself, the plug-in may find it that way before its first
-- probe: then only the queries are certain.
local delay
if scenario == "plain" or scenario == "export" then
	delay = waitForLamp (inserted, 10000, function (port, message) return port and message:find ("^PING") ~= nil end)
	check (delay ~= nil, "lamp probed" .. (delay and string.format (" %d ms after insertion", math.floor (delay)) or ""))
end
delay = waitForLamp (inserted, 10000, function (port, message) return port and message:find ("^STUDIO%?") ~= nil end)
check (delay ~= nil, "plug-in connected and queried the lamp" .. (delay and string.format (" (%d ms after insertion)", math.floor (delay)) or ""))

-- Let a few stopped blocks pass: the lamp must not light before the transport runs.
expectNoChange ("stopped", 1000)

local rollingLight = format == "vst3" and "PLAY" or "REC"   -- LV2 never reports recording

-- Every repeat seen while holding a state must come 5 s +- 0.5 s after the one before; only
-- a stall of the whole machine in between may make it later.
local function checkRepeats (step, atLeast)
	local ok = #repeatGaps >= atLeast
	local text = {}
	for _, r in ipairs (repeatGaps) do
		local gap = r.to - r.from
		local stalled = stalledMs (lampClock, r.from, r.to)
		text[#text + 1] = stalled > 0 and string.format ("%d (%d ms of it a stall)", gap, stalled) or tostring (gap)
		ok = ok and gap >= 4500 and gap - stalled <= 5500
	end
	check (ok, string.format ("%s: repeats %s ms apart (at least %d, each 5 s +- 0.5 s)", step,
		#text > 0 and table.concat (text, ", ") or "never", atLeast))
	repeatGaps = {}
end

-- From here on the lamp must show exactly: rolling, off, recording, playing, off.
local changesFrom = #changes
repeatGaps = {}

local t = nowMs ()
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
expectLamp ("playing", t, rollingLight, 5600, 300)
checkRepeats ("playing", 1)

t = nowMs ()
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
expectLamp ("stopped", t, "OFF", 1000, 700)

-- A take of 12 s (some 16 s in the plain run). Halfway through, the driver runs Ardour's
-- plug-in scanner, which makes and destroys an instance in a process of its own, as a
-- rescan would.
Session:maybe_enable_record (false)
t = nowMs ()
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
if expectLamp ("recording", t, "REC", 6000, 300) then
	local trigger = os.getenv ("TOLVO_SCAN_TRIGGER")
	if trigger and trigger ~= "" and format == "vst3" then
		pull (trigger, "scan")
	end
	-- The freeze starts 1 s after the ask and lasts 2.5 s: the hold keeps 2.5 s after it to
	-- see what Ardour's waking sends.
	local freezeTrigger = os.getenv ("TOLVO_FREEZE_TRIGGER")
	local freezing = freezeTrigger and freezeTrigger ~= ""
	if freezing then pull (freezeTrigger, "freeze") end
	local holdFrom = nowMs ()
	expectNoChange ("recording, a plug-in scan running" .. (freezing and ", Ardour frozen" or ""), freezing and 6500 or 6000)
	if freezing then
		-- The freeze is the driver's, written to the stall log: it must have come inside the take.
		local frozen = stalledMs (monoClock, holdFrom, nowMs ())
		check (frozen >= 2400, string.format ("Ardour frozen whole for %d ms mid-take (at least 2400 ms)", frozen))
	end
	-- The mixer strip's switch: the host calls the plug-in's bypassed processing instead,
	-- where the transport is still there to be read. Asked of the insert, so a switch that
	-- did not take cannot pass.
	if scenario == "plain" then
		local insert = proc:to_insert ()
		local function insertEnabled ()
			return pcall (function () return insert:enabled () end)
		end
		insert:enable (false)
		local asked, enabled = insertEnabled ()
		if check (asked and enabled == false, "plug-in switched off mid-take (the insert reports "
				.. (asked and (enabled and "enabled" or "disabled") or "nothing: " .. tostring (enabled)) .. ")") then
			expectNoChange ("recording, plug-in switched off", 2000)
		end
		insert:enable (true)
		asked, enabled = insertEnabled ()
		check (asked and enabled == true, "plug-in switched on again")
		expectNoChange ("recording, plug-in on again", 1000, "REC")
		insert = nil
	end
	checkRepeats ("recording", 2)
	if trigger and trigger ~= "" and format == "vst3" then
		local f = io.open (trigger .. ".done", "r")
		local answer = f and f:read ("l") or "not finished"
		if f then f:close () end
		check (answer == "ok", "plug-in scanner ran and finished inside the take (" .. answer .. ")")
	end
end
check (Session:actively_recording (), "Ardour is recording")

-- The take ends while the transport keeps rolling.
t = nowMs ()
local disabled = pcall (function () Session:disable_record (false, false) end)
if disabled and rollingLight == "REC" then
	expectNoChange ("recording ended, still rolling", 1000)
elseif disabled then
	expectLamp ("recording ended, still rolling", t, "PLAY", 1000, 700)
end

-- With TOLVO_DROP_TRIGGER the lamp's network drops for 11 s as the take's transport stops
-- (the driver takes the lamp's address off the network and puts it back): the OFF that
-- could not leave must reach the lamp once the network is back.
local dropTrigger = os.getenv ("TOLVO_DROP_TRIGGER")
local offBoundMs = 700
if dropTrigger and dropTrigger ~= "" then
	pull (dropTrigger, "drop")
	local askedAt = nowMs ()
	local dropped = false
	while not dropped and nowMs () - askedAt < 3000 do
		local done = io.open (dropTrigger .. ".done", "r")
		if done then done:close () dropped = true else sleepMs (20) end
	end
	check (dropped, "the lamp's network dropped as the take stopped")
	offBoundMs = 11000 + 2000   -- back after 11 s, then one retry period at most (1 s), and slack
end

t = nowMs ()
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
expectLamp ("stopped again", t, "OFF", 1000, offBoundMs)

-- An export renders the session offline (Ardour freewheels, faster than real time) with the
-- transport rolling over the take: no real-time instance is playing, so the lamp stays dark
-- from the export's start until 2 s after its end.
local exportDir = os.getenv ("TOLVO_EXPORT_DIR")
if exportDir and exportDir ~= "" then
	local endSample = Session:current_end_sample ()
	check (endSample >= 10 * 48000, string.format ("the session holds the take to export (%.1f s)", endSample / 48000))
	local e = Session:simple_export ()
	e:set_folder (exportDir)
	e:set_name ("tolvo-export")
	e:set_range (0, endSample)
	t = nowMs ()
	local exported = e:run_export ()
	local exportMs = nowMs () - t
	local listing = io.popen ("find '" .. exportDir .. "' -type f -name 'tolvo-export*' -size +0 -printf '%f %s bytes'")
	local file = listing and listing:read ("l") or nil
	if listing then listing:close () end
	check (exported == true and file ~= nil and exportMs < endSample / 48, string.format (
		"session exported offline: %.1f s in %d ms (%s)", endSample / 48000, math.floor (exportMs),
		file or "no file written"))
	expectNoChange ("exported, and 2 s after", 2000)
end

local seen = {}
for i = changesFrom + 1, #changes do seen[#seen + 1] = changes[i] end
local wanted = { rollingLight, "OFF", "REC" }
if disabled and rollingLight ~= "REC" then wanted[#wanted + 1] = "PLAY" end
wanted[#wanted + 1] = "OFF"
check (table.concat (seen, ",") == table.concat (wanted, ","),
	string.format ("the lamp showed %s while the second instance sat on a switched-off track (wanted %s)",
		table.concat (seen, ", "), table.concat (wanted, ", ")))

-- The export run ends here, leaving without closing the session: Ardour 7.3 frees an
-- exporter's port channels twice when the exporter is destroyed, as the session's closing
-- does (an abort in PortExportChannel's destructor, seen under gdb), so the exporter must
-- never be destroyed, and the rest of the session is the other runs' to check.
if exportDir and exportDir ~= "" then
	finish ()
	-- Leaving tears down Ardour's globals; its engine thread must not run meanwhile (it
	-- reads the tempo map for the VST3 on every cycle: seen under gdb dying there).
	AudioEngine:stop (false)
	os.exit (0)
end

-- The Wi-Fi run ends with the take: the manual switch and the removal are the plain run's
-- to check, and after the network has gone and come back Ardour 7.3's own
-- Route::remove_processor has crashed (in Ardour, not in the plug-in: seen under gdb).
if dropTrigger and dropTrigger ~= "" then
	closeSession ()
	finish ()
	do return end
end

-- A measurement, not a check (set TOLVO_RECORD_STARTS=N, outside CI): N record starts,
-- each timed from the record-roll request to "REC:1" in the lamp's log, read every 1 ms.
local starts = tonumber (os.getenv ("TOLVO_RECORD_STARTS") or "") or 0
if starts > 0 then
	local delays = {}
	for i = 1, starts do
		Session:maybe_enable_record (false)
		local started = nowMs ()
		Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
		local delay = nil
		while nowMs () - started < 2000 and not delay do
			for _, line in ipairs (readLampLines ()) do
				local port, message = parseLine (line)
				if port == statePort and message == "REC" and not delay then delay = nowMs () - started end
			end
			if not delay then sleepMs (1) end
		end
		Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
		if delay then delays[#delays + 1] = delay end
		-- Back to OFF (the recording hold, then the change) before the next start.
		local stopped = nowMs ()
		local off = false
		while nowMs () - stopped < 2000 and not off do
			for _, line in ipairs (readLampLines ()) do
				local port, message = parseLine (line)
				if port == statePort and message == "OFF" then off = true end
			end
			if not off then sleepMs (5) end
		end
		sleepMs (100)
	end
	table.sort (delays)
	local function at (q) return delays[math.max (1, math.ceil (q * #delays))] end
	if #delays > 0 then
		say (string.format ("record starts %d of %d: record-roll request to REC:1 median %.1f ms, p99 %.1f ms, max %.1f ms",
			#delays, starts, at (0.5), at (0.99), delays[#delays]))
	end
	check (#delays == starts, string.format ("every record start reached the lamp (%d of %d)", #delays, starts))
	-- A measuring run ends here: after many takes made this way, Ardour 7.3's own
	-- Route::remove_processor has crashed removing the plug-in.
	closeSession ()
	finish ()
	do return end
end

-- The manual switch, as the host's automatable parameter.
t = nowMs ()
setManualSwitch (true)
expectLamp ("manual switch on", t, "REC", 1000)

t = nowMs ()
setManualSwitch (false)
expectLamp ("manual switch off", t, "OFF", 1000)

-- Removing the plug-in while the switch holds the lamp on: only the plug-in going away
-- can turn the lamp off now.
t = nowMs ()
setManualSwitch (true)
expectLamp ("manual switch on again", t, "REC", 300)

t = nowMs ()
track:remove_processor (proc, nil, true)
manualSwitch = nil
proc = nil
collectgarbage ()
expectLamp ("plug-in removed", t, "OFF", 500)

local loseTrigger = os.getenv ("TOLVO_LOSE_TRIGGER")
if not loseTrigger or loseTrigger == "" then
	Session:save_state ("", false, false, false, false, false)
	closeSession ()
	finish ()
	do return end
end

-- The project closed mid-take: a new instance on the armed track (it finds the lamp through
-- the settings file) records, the lamp is made to lose the next OFF, and the session closes.
-- Closing destroys the process's last instances (the one on the switched-off track too),
-- and the OFF that goes then is lost: only a repeat of it darkens the lamp.
local lastProc = tolvo.newPlugin (format)
check (not lastProc:isnil () and track:add_processor_by_index (lastProc, 0, nil, true) == 0,
	"a new instance inserted on the armed track")
Session:save_state ("", false, false, false, false, false)
Session:maybe_enable_record (false)
t = nowMs ()
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
if not expectLamp ("new instance recording", t, "REC", 1000, 3000) then
	closeSession ()
	finish ()
	do return end
end

local function findNote (pattern)
	for _, note in ipairs (simNotes) do
		if note:find (pattern) then return note end
	end
	return nil
end

pull (loseTrigger, "lose")
waitForLamp (nowMs (), 3000, function (port) return port == nil and findNote ("^lamp%-sim: armed: ") ~= nil end)
local armed = findNote ("^lamp%-sim: armed: ")
check (armed ~= nil and findNote ("^lamp%-sim: lost") == nil, "the lamp set to lose the next OFF" .. (armed and "" or " (never armed)"))

-- An instance Lua still held would outlive the close.
lastProc = nil
t = nowMs ()
closeSession ()
local closeMs = nowMs () - t

-- The lost OFF, then one that arrives; timed on the lamp's clock from the lost one.
local lostPattern = "^lamp%-sim: lost on purpose: REC:0 on :" .. statePort .. " "
waitForLamp (t, closeMs + 3000, function (port, message)
	return port == statePort and message == "OFF" and findNote (lostPattern) ~= nil
end)
local lostNote = findNote (lostPattern)
check (lostNote ~= nil, string.format ("session closed mid-take (in %d ms): the lamp lost its first OFF (%s)",
	math.floor (closeMs), lostNote or "nothing lost"))
if lostNote then
	local lostAt = lineMs (lostNote:match ("at (%d+:%d+:%d+%.%d+)$") or "")
	local arrivedAt = lampLight == "OFF" and lastStateMs
	local gap = lostAt and arrivedAt and arrivedAt >= lostAt and arrivedAt - lostAt
	local stalled = gap and stalledMs (lampClock, lostAt, arrivedAt) or 0
	check (gap and gap - stalled <= 1000, "after the lost OFF another reached the lamp within 1000 ms" .. (gap
		and string.format (" (%d ms later%s)", gap, stalled > 0 and string.format (", %d ms of it a stall", stalled) or "")
		or " (none did)"))
end
if lampLight == "OFF" then expectNoChange ("session closed", 1000) end
check (lampLight == "OFF", "the lamp ends dark (shows " .. lampLight .. ")")
finish ()

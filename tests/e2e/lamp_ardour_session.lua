-- Runs inside Ardour's headless Lua session runner (ardour7-lua): a record-armed track with
-- the VST3 plug-in; the plug-in must find the software lamp by its announcement, and the
-- lamp's page, open in headless Chromium, must show REC while Ardour records and go dark
-- after the stop.
--
-- Environment:
--   TOLVO_LAMP_LOG      the console output of tolvo-lamp started with --no-color
--   TOLVO_PAGE_CHANGES  one line per change of the page: "<light>|<no-signal>|<word>"
--   TOLVO_SESSION_DIR   an empty folder for the session
--   TOLVO_E2E_DIR       this folder (for ardour_common.lua)
--
-- Ends with a line "lamp-e2e: N passed, M failed"; the driver script reads it.

local tolvo = dofile (os.getenv ("TOLVO_E2E_DIR") .. "/ardour_common.lua")
local lampLog = os.getenv ("TOLVO_LAMP_LOG")
local pageChanges = os.getenv ("TOLVO_PAGE_CHANGES")
local sessionDir = os.getenv ("TOLVO_SESSION_DIR")

local report = tolvo.report ("lamp-e2e")
local say, check, finish = report.say, report.check, report.finish
local nowMs, sleepMs = tolvo.nowMs, tolvo.sleepMs

local function lastLine (path)
	local f = io.open (path, "r")
	if not f then return nil end
	local last = nil
	for line in f:lines () do last = line end
	f:close ()
	return last
end

local function fileHas (path, pattern)
	local f = io.open (path, "r")
	if not f then return false end
	local text = f:read ("a") or ""
	f:close ()
	return text:find (pattern) ~= nil
end

-- Waits until the page's latest change satisfies wanted(light, word); returns the ms it took.
local function waitForPage (startMs, timeoutMs, wanted)
	while nowMs () - startMs <= timeoutMs do
		local line = lastLine (pageChanges)
		if line then
			local light, noSignal, word = line:match ("^([^|]*)|([^|]*)|(.*)$")
			if light and wanted (light, word, noSignal) then return nowMs () - startMs end
		end
		sleepMs (10)
	end
	return nil
end

local function expectPage (step, startMs, light, word)
	local delay = waitForPage (startMs, 5000, function (l, w, n) return l == light and w == word and n == "0" end)
	return check (delay ~= nil, string.format ("%s: the page shows %s%s", step, word,
		delay and string.format (" after %d ms", math.floor (delay + 0.5)) or " (it never did; last: " .. tostring (lastLine (pageChanges)) .. ")"))
end

-- Holding: nothing but the wanted light for holdMs.
local function expectPageStays (step, light, holdMs)
	local since = nowMs ()
	local other = waitForPage (since, holdMs, function (l) return l ~= light end)
	return check (other == nil, string.format ("%s: the page stays %s for %d ms", step, light, holdMs))
end

if not check (tolvo.useDummyBackend (), "Dummy audio backend selected")
	or not check (create_session (sessionDir, "tolvo-lamp-e2e", 48000) ~= nil, "session created") then
	finish ()
	return
end

local track = tolvo.newTrack ("Vocals")
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)

local proc = tolvo.newPlugin ("vst3")
if not check (not proc:isnil (), "plug-in found by Ardour as VST3")
	or not check (track:add_processor_by_index (proc, 0, nil, true) == 0, "plug-in inserted on the track") then
	close_session ()
	finish ()
	return
end
local inserted = nowMs ()

-- Until the plug-in's first state the lamp does not know: WAITING in grey, never "off".
check (waitForPage (inserted, 3000, function (l, w)
		return (l == "unknown" and w == "WAITING") or (l == "off" and w == "STUDIO 1")
	end) ~= nil,
	"before anything happens the page says WAITING, or is dark with the studio's name once the plug-in spoke")

-- The lamp announces itself every second; on hearing it the plug-in asks for its settings.
local found = nil
while nowMs () - inserted < 10000 do
	if fileHas (lampLog, ":4212  STUDIO%?") then found = nowMs () - inserted; break end
	sleepMs (20)
end
check (found ~= nil, "the plug-in found the lamp by its announcement and asked for its settings"
	.. (found and string.format (" (%d ms after insertion)", math.floor (found)) or ""))

local armedAt = nowMs ()
while track:rec_enable_control ():get_value () < 1 and nowMs () - armedAt < 3000 do sleepMs (20) end
check (track:rec_enable_control ():get_value () == 1, "track record-armed")

-- Stopped before any take the plug-in has lit nothing, so it may have sent nothing: the page
-- shows no light (WAITING, or dark once a state came).
do
	local since = nowMs ()
	local lit = waitForPage (since, 1000, function (l) return l ~= "off" and l ~= "unknown" end)
	check (lit == nil, "stopped: the page shows no light for 1000 ms (last: " .. tostring (lastLine (pageChanges)) .. ")")
end

local t = nowMs ()
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
expectPage ("playing", t, "play", "PLAY")

t = nowMs ()
Session:maybe_enable_record (false)
expectPage ("recording", t, "rec", "REC")
check (Session:actively_recording (), "Ardour is recording")
expectPageStays ("recording", "rec", 2000)

t = nowMs ()
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
expectPage ("stopped after the take", t, "off", "STUDIO 1")
expectPageStays ("stopped after the take", "off", 1000)

track:remove_processor (proc, nil, true)
proc = nil
collectgarbage ()
Session:save_state ("", false, false, false, false, false)
close_session ()
finish ()

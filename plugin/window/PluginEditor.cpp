#include "window/PluginEditor.h"

#include "protocol/ConfigLimits.h"
#include "protocol/LampProtocol.h"
#include "credentials/PasswordKeeper.h"
#include "protocol/LampTimings.h"
#include "window/StatusTexts.h"

//==============================================================================
// Defined with the window rather than the processor, so the processor's code never
// depends on the window's.
juce::AudioProcessorEditor* TolvoAudioProcessor::createEditor()
{
    return new TolvoAudioProcessorEditor (*this);
}

//==============================================================================
TolvoAudioProcessorEditor::TolvoAudioProcessorEditor (TolvoAudioProcessor& p)
    : AudioProcessorEditor (p), processorRef (p)
{
    setSize (360, 268);
    setResizable (false, false);
    setLookAndFeel (&look);

    // Every handler runs on the message thread, and says so for the lock analysis.
    settingsButton.onClick = [this]
    {
        messageThread.isHere();
        setPage (true);
    };
    backButton.onClick = [this]
    {
        messageThread.isHere();
        setPage (false);
    };
    resetButton.onClick = [this]
    {
        messageThread.isHere();
        resetPressed (TolvoAudioProcessor::nowMs());
    };

    const auto onMessageThread = [this] (void (TolvoAudioProcessorEditor::*handler)())
    {
        return [this, handler]
        {
            messageThread.isHere();
            (this->*handler)();
        };
    };

    manualOnButton.onClick = onMessageThread (&TolvoAudioProcessorEditor::manualSwitchClicked);
    brightnessSlider.onValueChange = onMessageThread (&TolvoAudioProcessorEditor::brightnessChanged);
    modeBox.onChange = onMessageThread (&TolvoAudioProcessorEditor::modeChanged);
    studioBox.onChange = onMessageThread (&TolvoAudioProcessorEditor::studioChanged);
    openNetworkButton.onClick = onMessageThread (&TolvoAudioProcessorEditor::openNetworkClicked);
    sendButton.onClick = onMessageThread (&TolvoAudioProcessorEditor::sendWifiDetails);

    brightnessSlider.setValue ((double) processorRef.config.brightness.load(), juce::dontSendNotification);
    modeBox.setSelectedId (processorRef.config.lampMode.load() + 1, juce::dontSendNotification);
    studioBox.setSelectedId (SettingsPage::studioBoxId (processorRef.config.studio.load()), juce::dontSendNotification);

    {
        const GuardLock::Held held (configLock);
        ssidEditor.setText (processorRef.config.wifiSsid, false);
    }

    addChildComponent (mainPage);
    addChildComponent (settingsPage);

    setPage (false);
    startTimer (100);
}

TolvoAudioProcessorEditor::~TolvoAudioProcessorEditor()
{
    setLookAndFeel (nullptr);
}

//==============================================================================
void TolvoAudioProcessorEditor::resized()
{
    mainPage.setBounds (getLocalBounds());
    settingsPage.setBounds (getLocalBounds());
}

void TolvoAudioProcessorEditor::setPage (bool showSettings)
{
    showingSettings = showSettings;
    setResetArmed (false);

    // An open network is chosen for one send, on the page where it was chosen.
    if (openNetworkButton.getToggleState())
    {
        openNetworkButton.setToggleState (false, juce::dontSendNotification);
        openNetworkClicked();
    }

    // The Wi-Fi page may need the stored password: read it now, in the background, so that
    // what another host did meanwhile (a reset, a new password) is seen. Nothing here waits
    // for it. A send waiting for the store belongs to the page it was pressed on.
    if (showSettings)
        PasswordKeeper::ofProcess().refresh();

    processorRef.cancelPendingSend();

    mainPage.setVisible (! showSettings);
    settingsPage.setVisible (showSettings);

    requestRepaint();
}

void TolvoAudioProcessorEditor::setResetArmed (bool armed)
{
    resetArmed = armed;

    const auto caption = armed ? StatusTexts::confirmResetCaption() : StatusTexts::factoryResetCaption();

    if (resetButton.getButtonText() != caption)
        resetButton.setButtonText (caption);

    // Armed shows in the button's outline too, not only in its caption.
    if ((bool) resetButton.getProperties()[TolvoLook::armedProperty] != armed)
    {
        resetButton.getProperties().set (TolvoLook::armedProperty, armed);
        resetButton.repaint();
    }
}

void TolvoAudioProcessorEditor::openNetworkClicked()
{
    // The field cannot hold a password that would not be sent.
    const bool open = openNetworkButton.getToggleState();

    if (open)
        passEditor.clear();

    passEditor.setEnabled (! open);
    requestRepaint();
}

void TolvoAudioProcessorEditor::requestRepaint()
{
    ++repaintRequests;
    repaint();
}

bool TolvoAudioProcessorEditor::sliderIsHeld() const
{
    // The slider's own drag record covers a press that began on it even when no mouse
    // source reports it (a drag delivered straight to the slider).
    return brightnessSlider.isMouseButtonDown (false) || brightnessSlider.getThumbBeingDragged() >= 0;
}

//==============================================================================
juce::String TolvoAudioProcessorEditor::stateWord() const
{
    return StatusTexts::word (processorRef.stateWord());
}

juce::String TolvoAudioProcessorEditor::statusLine() const
{
    return processorRef.statusLine();
}

juce::String TolvoAudioProcessorEditor::lampSignal() const
{
    return processorRef.lampSignal();
}

juce::String TolvoAudioProcessorEditor::studioName() const
{
    return StatusTexts::studioName (processorRef.config.studio.load());
}

//==============================================================================
void TolvoAudioProcessorEditor::manualSwitchClicked()
{
    // The click has already flipped the toggle; the lamp drive mirrors the parameter.
    if (auto* param = processorRef.manualParam)
    {
        param->beginChangeGesture();
        param->setValueNotifyingHost (manualOnButton.getToggleState() ? 1.0f : 0.0f);
        param->endChangeGesture();
    }
}

void TolvoAudioProcessorEditor::brightnessChanged()
{
    processorRef.chooseBrightness ((int) brightnessSlider.getValue());
}

void TolvoAudioProcessorEditor::modeChanged()
{
    processorRef.chooseMode (modeBox.getSelectedId() == 2 ? 1 : 0);
}

void TolvoAudioProcessorEditor::studioChanged()
{
    const int id = studioBox.getSelectedId();
    processorRef.chooseStudio (id == SettingsPage::allStudiosId ? ConfigLimits::allStudios : id);
}

void TolvoAudioProcessorEditor::sendWifiDetails()
{
    processorRef.sendWifiDetails (ssidEditor.getText(), passEditor.getText(), openNetworkButton.getToggleState(),
                                  TolvoAudioProcessor::nowMs());
    setResetArmed (false);
    requestRepaint();
}

void TolvoAudioProcessorEditor::finishPendingSend (std::int64_t now, bool anyAnswerWillDo)
{
    if (! processorRef.pendingSend.has_value())
        return;

    processorRef.finishPendingSend (now, anyAnswerWillDo);

    if (! processorRef.pendingSend.has_value())
        requestRepaint();
}

void TolvoAudioProcessorEditor::resetPressed (std::int64_t now)
{
    if (! resetArmed)
    {
        setResetArmed (true);
        resetArmedMs = now;
        requestRepaint();
        return;
    }

    // The second press of a double-click lands here too: only a deliberate press confirms.
    if (now - resetArmedMs <= LampTimings::resetConfirmDelayMs)
        return;

    processorRef.resetLamp();

    setResetArmed (false);
    passEditor.clear();
    requestRepaint();
}

//==============================================================================
void TolvoAudioProcessorEditor::timerCallback()
{
    // A host saving or restoring the project on another thread holds the lock briefly; skip
    // this poll instead of blocking the message thread.
    if (! configLock.tryEnter())
        return;

    const GuardLock::Adopted held (configLock);

    auto& p = processorRef;

    // A setup address other than the lamp's own default came from a project: the stored
    // password may go there, so the user sees where.
    const auto setupNote = p.config.setupIp == LampProtocol::defaultSetupAddress ? juce::String()
                                                                                 : StatusTexts::setupAt (p.config.setupIp);

    if (setupNote != setupAddressNote)
    {
        setupAddressNote = setupNote;
        requestRepaint();
    }

    if (showingSettings)
        pollSettingsPage();
    else
        pollMainPage();
}

// What the settings page shows that may have changed elsewhere: the studio, the status
// text, the password hint; and a send that waited for the store may complete now.
void TolvoAudioProcessorEditor::pollSettingsPage()
{
    auto& p = processorRef;

    finishPendingSend (TolvoAudioProcessor::nowMs());

    const int want = SettingsPage::studioBoxId (p.config.studio.load());

    if (studioBox.getSelectedId() != want)
        studioBox.setSelectedId (want, juce::dontSendNotification);

    const auto hint = passwordHint();

    if (const auto status = p.board.status(); status != lastStatus || hint != lastPasswordHint)
    {
        lastStatus = status;
        lastPasswordHint = hint;
        requestRepaint();
    }
}

// What the main page shows that may have changed elsewhere: the switch the host automates,
// brightness and mode, the word and the lines under it.
void TolvoAudioProcessorEditor::pollMainPage()
{
    auto& p = processorRef;

    const bool on = p.manualParam != nullptr ? p.manualParam->get() : p.drive.manualOn.load();

    if (manualOnButton.getToggleState() != on)
        manualOnButton.setToggleState (on, juce::dontSendNotification);

    const int b = p.config.brightness.load();

    if (! sliderIsHeld() && (int) brightnessSlider.getValue() != b)
        brightnessSlider.setValue ((double) b, juce::dontSendNotification);

    const int modeId = p.config.lampMode.load() + 1;

    if (modeBox.getSelectedId() != modeId)
        modeBox.setSelectedId (modeId, juce::dontSendNotification);

    const auto w = stateWord();
    const auto s = statusLine();
    const auto signal = lampSignal();
    const auto studioShown = studioName();

    if (w != lastWord || s != lastStatus || b != lastBrightness || signal != lastSignal || studioShown != lastStudio)
    {
        lastWord = w;
        lastStatus = s;
        lastBrightness = b;
        lastSignal = signal;
        lastStudio = studioShown;
        requestRepaint();
    }
}

//==============================================================================
juce::String TolvoAudioProcessorEditor::storedPasswordHint()
{
    return StatusTexts::storedPasswordHint();
}

juce::String TolvoAudioProcessorEditor::unsavedPasswordHint()
{
    return StatusTexts::unsavedPasswordHint();
}

juce::String TolvoAudioProcessorEditor::openNetworkHint()
{
    return StatusTexts::openNetworkHint();
}

juce::String TolvoAudioProcessorEditor::passwordHint() const
{
    if (! showingSettings || ! passEditor.isEmpty() || passEditor.hasKeyboardFocus (true))
        return {};

    if (openNetworkButton.getToggleState())
        return openNetworkHint();

    // "Stored" only when the store has confirmed it; a password it does not hold says so.
    switch (PasswordKeeper::ofProcess().current().knowledge)
    {
        case PasswordKeeper::Knowledge::stored: return storedPasswordHint();
        case PasswordKeeper::Knowledge::unsaved: return unsavedPasswordHint();
        case PasswordKeeper::Knowledge::notRead:
        case PasswordKeeper::Knowledge::reading:
        case PasswordKeeper::Knowledge::none:
        case PasswordKeeper::Knowledge::unavailable:
            break;
    }

    return {};
}

bool TolvoAudioProcessorEditor::showsStoredPasswordHint() const
{
    return passwordHint() == storedPasswordHint();
}

void TolvoAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    // Drawn over the empty field in the labels' style; the field itself never holds it.
    const auto hint = passwordHint();

    if (hint.isEmpty())
        return;

    g.setColour (TolvoLook::grey3);
    TolvoLook::drawTracked (g, hint, passEditor.getBounds().withTrimmedLeft (10),
                            TolvoLook::mono (9.0f), TolvoLook::labelTracking, juce::Justification::centredLeft);
}

//==============================================================================
void TolvoAudioProcessorEditor::paint (juce::Graphics& g)
{
    // The background and the title box; each page draws the rest over them.
    g.fillAll (TolvoLook::black);

    const auto title = showingSettings ? StatusTexts::settingsTitle() : StatusTexts::mainTitle();
    const auto font = TolvoLook::mono (9.0f);
    const float tw = TolvoLook::trackedWidth (title, font, TolvoLook::titleTracking);
    const juce::Rectangle<int> box (18, 18, TolvoLook::nearestEven (tw) + 22, 21);

    g.setColour (TolvoLook::accent);
    g.fillRect (box);
    g.setColour (TolvoLook::onAcc);
    TolvoLook::drawTracked (g, title, box, font, TolvoLook::titleTracking, juce::Justification::centred);
}

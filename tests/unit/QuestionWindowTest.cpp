#include "app/ui/QuestionWindow.h"
#include "InProcessServer.h"
#include "app/pin/PinDialog.h"
#include "app/ui/ConsentDialog.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

// The question windows as a window manager and a screen reader see them, on the offscreen
// platform: the dialog type, a fixed natural size, focus and Tab order, the accessible texts.
// tests/desktop/run.sh shows the same windows on real compositors.

namespace {

using InProcess::Spin;

const QString kHolder = "Erika Mustermann";
const QString kDescription =
    "Card Bank card, number 8F3A21C07D5E9B46\nCertificate holder: " + kHolder + "\nYour PIN will make 3 signatures.";
const QString kServer = "wss://sign.example.com:8443";

QPushButton* Button(QWidget* dialog, const char* name)
{
    return dialog->findChild<QPushButton*>(name);
}

QLineEdit* Field(QWidget* dialog)
{
    return dialog->findChild<QLineEdit*>("panelVerifyCredentialEntryField");
}

void ShowPin(PinDialog& dialog)
{
    dialog.prepare("Quorvane: sign with your smart card", kDescription, kServer, "Current PIN", QString());
    QuestionWindow::Present(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
}

void AskConsent(ConsentDialog& dialog, const char* address = "wss://cards.example.com:8443/manage")
{
    dialog.ask(QUrl(address), "signer", std::chrono::minutes(1));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
}

// What the platform is told and what the dialog is: one size, its own, neither smaller nor larger.
void ExpectFixedNaturalSize(QDialog& dialog, const char* what)
{
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.windowType(), Qt::Dialog) << what;
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << what;
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowMaximizeButtonHint)) << what;
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowMinimizeButtonHint)) << what;
    EXPECT_EQ(dialog.layout()->sizeConstraint(), QLayout::SetFixedSize) << what;
    EXPECT_EQ(dialog.size(), dialog.sizeHint()) << what;
    EXPECT_EQ(dialog.minimumSize(), dialog.size()) << what;
    EXPECT_EQ(dialog.maximumSize(), dialog.size()) << what;
    ASSERT_NE(dialog.windowHandle(), nullptr) << what;
    EXPECT_EQ(dialog.windowHandle()->minimumSize(), dialog.size()) << what;
    EXPECT_EQ(dialog.windowHandle()->maximumSize(), dialog.size()) << what;
}

QString Accessible(QObject* object, QAccessible::Text text)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    return accessible == nullptr ? QString() : accessible->text(text);
}

// The widgets Tab visits from the focused one, until it is back.
std::vector<QWidget*> TabCycle(QWidget& dialog, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    std::vector<QWidget*> visited {dialog.focusWidget()};
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab, modifiers);
        if (dialog.focusWidget() == visited.front())
            break;
        visited.push_back(dialog.focusWidget());
    }
    return visited;
}

} // namespace

TEST(QuestionWindow, EachQuestionIsADialogOfItsNaturalSizeThatStaysOnTopAndTakesTheFocus)
{
    ConsentDialog consent;
    AskConsent(consent);
    ExpectFixedNaturalSize(consent, "consent");
    EXPECT_EQ(QApplication::activeWindow(), &consent);
    EXPECT_EQ(QApplication::focusWidget(), Button(&consent, "denyButton"));
    // A longer host widens the dialog, and the size stays fixed at the new natural one.
    const int width = consent.width();
    consent.prepare(QUrl("wss://" + QString(60, 'h') + ".example/"), "signer");
    ExpectFixedNaturalSize(consent, "consent with a long host");
    EXPECT_GT(consent.width(), width);
    consent.close();

    PinDialog pin;
    ShowPin(pin);
    ExpectFixedNaturalSize(pin, "PIN");
    EXPECT_EQ(QApplication::focusWidget(), Field(&pin));
    // The hint of a too long PIN makes it taller, still of one size.
    const int height = pin.height();
    Field(&pin)->setText(QString(40, '1'));
    ExpectFixedNaturalSize(pin, "PIN with its hint");
    EXPECT_GT(pin.height(), height);
    pin.reject();

    PinQuestion::PinRequest request {"Quorvane: sign with your smart card",
                                     "Enter your PIN on the reader.\n" + kDescription.toStdString(), "",
                                     kServer.toStdString()};
    const std::function<void()> takeDown = PinDialog::ShowNotice(request);
    PinDialog* notice = nullptr;
    ASSERT_TRUE(Spin([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* shown = qobject_cast<PinDialog*>(widget); shown && shown->isVisible())
                notice = shown;
        }
        return notice != nullptr;
    }));
    ExpectFixedNaturalSize(*notice, "PIN-pad notice");
    EXPECT_TRUE(QTest::qWaitForWindowActive(notice));
    EXPECT_NE(Accessible(notice, QAccessible::Description).indexOf("Enter your PIN on the reader."), -1);
    takeDown();
    EXPECT_TRUE(Spin([] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<PinDialog*>(widget) != nullptr && widget->isVisible())
                return false;
        }
        return true;
    }));
}

// A screen reader names the dialog by its title and speaks the focused control with its
// description: the PIN field carries the card, the holder, the number of signatures and the
// server; Deny carries the whole question before a new server.
TEST(QuestionWindow, AScreenReaderHearsTheServerTheHolderAndTheSignatureCount)
{
    PinDialog pin;
    ShowPin(pin);
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(&pin);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), "Quorvane: sign with your smart card");
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(Field(&pin));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->role(), QAccessible::EditableText);
    EXPECT_TRUE(field->state().passwordEdit);
    EXPECT_TRUE(field->state().focused);
    EXPECT_EQ(field->text(QAccessible::Name), "Current PIN");
    for (const QString& description : {dialog->text(QAccessible::Description), field->text(QAccessible::Description)}) {
        for (const QString& heard : {kHolder, QString("8F3A21C07D5E9B46"), QString("3 signatures"), kServer})
            EXPECT_NE(description.indexOf(heard), -1) << description.toStdString() << " lacks " << heard.toStdString();
    }
    // The hint of a too long PIN is heard in the field.
    Field(&pin)->setText(QString(40, '1'));
    EXPECT_TRUE(field->text(QAccessible::Description).startsWith("This PIN is too long for the card."));
    Field(&pin)->setText("1");
    EXPECT_FALSE(field->text(QAccessible::Description).startsWith("This PIN is too long for the card."));
    QStringList buttons;
    for (const char* name : {"panelVerifyCredentialButtonCancel", "panelVerifyCredentialButtonOk"})
        buttons << Accessible(Button(&pin, name), QAccessible::Name);
    EXPECT_EQ(buttons, (QStringList {"Cancel", "OK"}));
    pin.reject();

    ConsentDialog consent;
    AskConsent(consent);
    EXPECT_EQ(Accessible(&consent, QAccessible::Name), "Quorvane: allow a new server?");
    QAccessibleInterface* deny = QAccessible::queryAccessibleInterface(Button(&consent, "denyButton"));
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->role(), QAccessible::Button);
    EXPECT_EQ(deny->text(QAccessible::Name), "Deny");
    EXPECT_TRUE(deny->state().focused);
    for (const QString& description :
         {Accessible(&consent, QAccessible::Description), deny->text(QAccessible::Description)}) {
        for (const QString& heard : {QString("cards.example.com"), QString("Port 8443"), QString("Protocol: signer"),
                                     QString("It will be able to ask you to sign.")})
            EXPECT_NE(description.indexOf(heard), -1) << description.toStdString() << " lacks " << heard.toStdString();
    }
    consent.close();
}

// Tab goes round the controls in the order they are seen; Return in the PIN field confirms, in
// the question before a new server it is always Deny, whatever button has the focus; Escape
// cancels and denies (PinEntryTest and ServerConsentTest press it).
TEST(QuestionWindow, TabFollowsTheVisibleOrderAndReturnNeverAllowsAServer)
{
    PinDialog pin;
    ShowPin(pin);
    QWidget* field = Field(&pin);
    QWidget* cancel = Button(&pin, "panelVerifyCredentialButtonCancel");
    QWidget* ok = Button(&pin, "panelVerifyCredentialButtonOk");
    EXPECT_EQ(TabCycle(pin), (std::vector<QWidget*> {field, cancel, ok}));
    EXPECT_EQ(TabCycle(pin, Qt::ShiftModifier), (std::vector<QWidget*> {field, ok, cancel}));
    pin.reject();

    ConsentDialog consent;
    std::vector<ConsentAnswer> answers;
    QObject::connect(&consent, &ConsentDialog::answered, [&](ConsentAnswer a) { answers.push_back(a); });
    AskConsent(consent);
    ASSERT_TRUE(Spin([&] { return Button(&consent, "allowOnceButton")->isEnabled(); }, 5000));
    QWidget* deny = Button(&consent, "denyButton");
    QWidget* once = Button(&consent, "allowOnceButton");
    QWidget* always = Button(&consent, "alwaysAllowButton");
    EXPECT_EQ(TabCycle(consent), (std::vector<QWidget*> {deny, once, always}));
    QTest::keyClick(consent.focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(consent.focusWidget(), once);
    QTest::keyClick(once, Qt::Key_Return);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front(), ConsentAnswer::Deny);
}

// Colours come from the desktop's palette (a dark theme among them), never from the dialogs.
TEST(QuestionWindow, NoColourIsFixedSoADarkThemeReachesEveryControl)
{
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x38, 0x38, 0x38));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    QApplication::setPalette(dark);
    ConsentDialog consent;
    consent.prepare(QUrl("wss://cards.example.com/"), "taviro");
    PinDialog pin;
    pin.prepare("Quorvane: sign with your smart card", kDescription, kServer, "Current PIN", QString());
    for (QWidget* dialog : std::initializer_list<QWidget*> {&consent, &pin}) {
        QList<QWidget*> widgets = dialog->findChildren<QWidget*>();
        widgets.prepend(dialog);
        for (const QWidget* widget : widgets) {
            EXPECT_FALSE(widget->testAttribute(Qt::WA_SetPalette)) << widget->objectName().toStdString();
            EXPECT_TRUE(widget->styleSheet().isEmpty()) << widget->objectName().toStdString();
            EXPECT_EQ(widget->palette().color(QPalette::WindowText), dark.color(QPalette::WindowText))
                << widget->objectName().toStdString();
        }
    }
    QApplication::setPalette(light);
}

// Thelpform: the modal help window with its About, Problems and Tips pages. It reads no
// state of the program and changes none; the support address it gives is handed in once. Made once at start-up and reused: closing it, by
// Close, Escape or the title bar, only hides it, so each opening shows the page chosen last.
#pragma once

#include <QDialog>

#include <memory>

class QKeyEvent;

namespace Ui {
class Thelpform;
}

class Thelpform final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Thelpform)

public:
    explicit Thelpform(const QString &supportAddress, QWidget *parent = nullptr);
    ~Thelpform() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void FormCreate();
    void ComboBox1Change();
    bool FormKeyPress(QKeyEvent *event);

    std::unique_ptr<Ui::Thelpform> m_ui;
};
